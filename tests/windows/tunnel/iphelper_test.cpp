// The typed IP Helper layer: errors, socket addresses, route defaults, and
// the real calls Wine implements (read through our own row layout).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "windows/tunnel/iphelper_windows.h"

namespace vardel::tunnel {
namespace {

namespace ip = boost::asio::ip;

// Follows the layer from its pure helpers to live calls. The first tests check how api turns a
// system number into a Status and how errorCode finds that number again; the next ones check the
// bytes socketIP writes and the fields initializeRoute resets. The last two go through
// systemIpHelper() and use api to judge the answers, so they rely on the behaviour the first tests
// establish.
TEST(Api, NamesTheFunctionAndKeepsTheNumber) {
  EXPECT_TRUE(api("CreateIpForwardEntry2", 0));
  auto failed = api("CreateIpForwardEntry2", 5);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("CreateIpForwardEntry2: "));
  // Being longer than the prefix proves that some description of error 5 follows it.
  EXPECT_GT(failed.error().message().size(), std::string("CreateIpForwardEntry2: ").size());
  // Wine has no text for 5010: the number stands in for it.
  EXPECT_EQ(api("SetIpForwardEntry2", 5010).error().message().empty(), false);
}

TEST(ErrorCode, WalksTheChain) {
  const Error direct = api("CreateIpForwardEntry2", kObjectAlreadyExists).error();
  // %w keeps the original error inside the new one, which is what lets errorCode still find its
  // number.
  const Error twice = errorf("bypass: %w", direct);
  struct Case {
    const char* what;
    Status status;
    DWORD code;
    bool found;
  };
  // The last row carries digits only as message text: a number counts when it came from a system
  // error, not when it can be read in the wording.
  const Case cases[] = {
      {"one level of wrapping", fail(direct), kObjectAlreadyExists, true},
      {"wrapped again", fail(twice), kObjectAlreadyExists, true},
      {"another number", fail(twice), 5, false},
      {"no error", Status{}, kObjectAlreadyExists, false},
      {"text only", fail(Error("5010")), kObjectAlreadyExists, false},
  };
  for (const auto& c : cases) EXPECT_EQ(errorCode(c.status, c.code), c.found) << c.what;
}

TEST(SocketIP, FillsTheUnion) {
  // Compares all 24 bytes, so a stray byte outside the address fails as well.
  auto bytes = [](const SocketAddress& s) { return std::vector<std::uint8_t>(s.rest, s.rest + 24); };
  struct Case {
    const char* what;
    std::string input;
    std::uint16_t family;
    std::vector<std::uint8_t> rest;
  };
  // IPv4 fills bytes 0 to 3 of rest; IPv6 fills bytes 4 to 19, leaving flow information before it
  // and the scope id after it at zero.
  std::vector<std::uint8_t> v4(24, 0), v6(24, 0), none(24, 0);
  v4[0] = 192, v4[1] = 0, v4[2] = 2, v4[3] = 7;
  const auto six = ip::make_address_v6("2001:db8::1").to_bytes();
  std::memcpy(v6.data() + 4, six.data(), 16);
  const std::string mapped = std::string(10, '\0') + "\xff\xff" + std::string("\xc0\x00\x02\x07", 4);
  // Lengths other than 4 and 16 give the IPv6 family with an all-zero address, not an error.
  const Case cases[] = {
      {"IPv4", std::string("\xc0\x00\x02\x07", 4), kFamilyV4, v4},
      {"IPv4-mapped", mapped, kFamilyV4, v4},
      {"IPv6", std::string(reinterpret_cast<const char*>(six.data()), 16), kFamilyV6, v6},
      {"empty", "", kFamilyV6, none},
      {"five bytes", std::string("\x01\x02\x03\x04\x05", 5), kFamilyV6, none},
  };
  for (const auto& c : cases) {
    const SocketAddress s = socketIP(c.input);
    EXPECT_EQ(s.family, c.family) << c.what;
    EXPECT_EQ(s.port, 0) << c.what;
    EXPECT_EQ(bytes(s), c.rest) << c.what;
  }
  // The overload that takes an address object folds a mapped address to IPv4 too.
  EXPECT_EQ(bytes(socketIP(ip::make_address("::ffff:192.0.2.7"))), v4);
}

TEST(SocketIP, MatchesTheSystemLayout) {
  const SocketAddress ours = socketIP(ip::make_address("2001:db8::1"));
  SOCKADDR_INET theirs{};
  static_assert(sizeof(theirs) == sizeof(ours));
  std::memcpy(&theirs, &ours, sizeof(ours));
  EXPECT_EQ(theirs.si_family, AF_INET6);
  EXPECT_EQ(theirs.Ipv6.sin6_addr.s6_addr[0], 0x20);
  EXPECT_EQ(theirs.Ipv6.sin6_addr.s6_addr[15], 0x01);
  const SocketAddress four = socketIP(ip::make_address("192.0.2.7"));
  // The copy covers the whole union, so nothing of the IPv6 address above remains.
  std::memcpy(&theirs, &four, sizeof(four));
  EXPECT_EQ(theirs.si_family, AF_INET);
  EXPECT_EQ(theirs.Ipv4.sin_addr.S_un.S_un_b.s_b4, 7);
}

void WINAPI dirtyDefaults(RouteRow* row) {
  // The fill makes untouched fields recognisable, and the flags start at 1 so that clearing them
  // shows.
  std::memset(row, 0x5a, sizeof(*row));
  row->Loopback = row->AutoconfigureAddress = row->Publish = row->Immortal = 1;
}

TEST(InitializeRoute, OverridesWhatTheSystemSet) {
  // This local hides the namespace alias ip. Only the one entry that initializeRoute needs is
  // filled in.
  IpHelper ip{};
  ip.InitializeIpForwardEntry = dirtyDefaults;
  const RouteRow row = initializeRoute(ip);
  EXPECT_EQ(row.Metric, 0u);
  EXPECT_EQ(row.Protocol, kRouteProtocolNetMgmt);
  EXPECT_EQ(row.SitePrefixLength, 0);
  EXPECT_EQ(row.Loopback + row.AutoconfigureAddress + row.Publish + row.Immortal, 0);
  EXPECT_EQ(row.ValidLifetime, 0x5a5a5a5au) << "the rest stays as initialised";
}

// Under Wine: the real table, read through our row, and the real index of
// each interface it names.
TEST(RealIpHelper, ReadsTheSystemTableThroughOurRows) {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  ASSERT_EQ(GetIpForwardTable2(AF_UNSPEC, &table), 0u);
  static_assert(sizeof(MIB_IPFORWARD_ROW2) == sizeof(RouteRow));
  // With an empty table the loop would pass without checking anything.
  ASSERT_GT(table->NumEntries, 0u);
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    RouteRow ours;
    std::memcpy(&ours, &table->Table[i], sizeof(ours));
    EXPECT_EQ(ours.DestinationPrefix.length, table->Table[i].DestinationPrefix.PrefixLength);
    EXPECT_EQ(ours.Metric, table->Table[i].Metric);
    std::uint32_t index = 0;
    // The system's own conversion ties the two interface fields of the copied row together.
    ASSERT_TRUE(api("ConvertInterfaceLuidToIndex",
                    systemIpHelper().ConvertInterfaceLuidToIndex(&ours.InterfaceLuid, &index)));
    EXPECT_EQ(index, ours.InterfaceIndex);
  }
  FreeMibTable(table);
}

TEST(RealIpHelper, MissingEntriesAnswerInsteadOfKillingTheProcess) {
  // Wine exports neither; the stand-ins answer ERROR_PROC_NOT_FOUND (or GetBestRoute2's own 50).
  RouteRow row = initializeRoute(systemIpHelper());
  EXPECT_FALSE(api("CreateIpForwardEntry2", systemIpHelper().CreateIpForwardEntry2(&row)));
  std::uint64_t none = 0;
  const SocketAddress to = socketIP(ip::make_address("192.0.2.1"));
  SocketAddress from{};
  // Either error number is acceptable, so the test asks only for a non-zero answer.
  EXPECT_NE(systemIpHelper().GetBestRoute2(&none, 0, nullptr, &to, 0, &row, &from), 0u);
}

}  // namespace
}  // namespace vardel::tunnel
