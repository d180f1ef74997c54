// The records of Vardel-e2e.exe as the Linux bridge reads them.
#include "tests/integration/windows/records.h"

#include <gtest/gtest.h>

namespace vardel::testing {
namespace {

namespace ip = boost::asio::ip;

// Has a line of every kind the parser knows, with routes, addresses and DNS servers in both IPv4
// and IPv6.
TEST(Records, AConnectedRun) {
  auto r = parseRecords(
      "route 0.0.0.0/0 other 192.0.2.1\n"
      "route 192.0.2.1/32 other 192.0.2.1\n"
      "route 0.0.0.0/1 adapter 0.0.0.0\n"
      "route 8000::/1 adapter ::\n"
      "address 172.30.255.1/32\n"
      "address fdfe:7661:7200::1/128\n"
      "netsh interface ipv4 set dnsservers name=101 source=static address=1.1.1.1 register=none validate=no\n"
      "netsh interface ipv6 set dnsservers name=101 source=static address=2606:4700:4700::1111 register=none validate=no\n"
      "interface-rows 2\nfilters 4\nengines 1\nflushes 0\n"
      "wintun adapters 1 sessions 1 held 0 unsent 0 after-end 0 unknown 0\n");
  // ASSERT leaves the test here on a parse error, before *r is read below.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(setUp(*r));
  // Comparing whole vectors also checks that the order of the lines is kept and that no "other"
  // route slipped in.
  EXPECT_EQ(r->adapterRoutes, (std::vector<RecordedPrefix>{{ip::make_address("0.0.0.0"), 1},
                                                           {ip::make_address("8000::"), 1}}));
  EXPECT_EQ(r->otherRoutes.size(), 2u);
  EXPECT_EQ(r->addresses, (std::vector<RecordedPrefix>{{ip::make_address("172.30.255.1"), 32},
                                                       {ip::make_address("fdfe:7661:7200::1"), 128}}));
  // Words such as name=101 and register=none are passed over; one server comes from each netsh
  // line.
  EXPECT_EQ(r->dnsServers, (std::vector<ip::address>{ip::make_address("1.1.1.1"),
                                                     ip::make_address("2606:4700:4700::1111")}));
  EXPECT_EQ(r->counts.at("filters"), 4);
  // The key joins the line's first word and the name before the number.
  EXPECT_EQ(r->counts.at("wintun sessions"), 1);
  EXPECT_EQ(r->counts.at("interface-rows"), 2);
}

// Zero counts and missing kinds of line are no error; it is setUp() that tells such a run from a
// connected one.
TEST(Records, AnEndedRunWithEmptyTables) {
  auto r = parseRecords("route 0.0.0.0/0 other 192.0.2.1\nfilters 0\nengines 0\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(setUp(*r));
  EXPECT_TRUE(r->adapterRoutes.empty());
  EXPECT_TRUE(r->dnsServers.empty());
  // at() throws for a missing key, so this tells a recorded 0 from a count that was never read.
  EXPECT_EQ(r->counts.at("engines"), 0);
}

TEST(Records, BadLinesAreNamed) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"filters 0\nroute 0.0.0.0/1 nowhere ::\n", "records line 2 (route 0.0.0.0/1 nowhere ::): route to neither the adapter nor elsewhere"},
      {"filters 0\nroute 0.0.0.0 adapter ::\n", "records line 2 (route 0.0.0.0 adapter ::): no prefix length"},
      {"filters 0\naddress 10.0.0.1/33\n", "records line 2 (address 10.0.0.1/33): bad prefix length"},
      {"filters 0\naddress host/32\n", "records line 2 (address host/32): bad address"},
      {"filters 0\nnetsh set address=one\n", "records line 2 (netsh set address=one): bad DNS server address"},
      {"filters 0\nfilters many\n", "records line 2 (filters many): bad count"},
      {"filters 0\nwintun adapters\n", "records line 2 (wintun adapters): no count"},
      {"filters 0\nsurprise 1\n", "records line 2 (surprise 1): unknown record"},
  };
  for (const auto& c : cases) {
    auto r = parseRecords(c.text);
    // Prints the case's text, since the loop would not otherwise show which one failed.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vardel::testing
