// Adapter configuration, bypass and full-tunnel routes, and the DNS filters,
// against the recording doubles of the system tables and a fake netsh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/windows/tunnel/fixture.h"
#include "windows/tunnel/netsh_windows.h"
#include "windows/tunnel/routes_windows.h"

namespace vardel::tunnel::testing {
namespace {

namespace ip = boost::asio::ip;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Whole command lines, compared as they stand, so any change in the order or wording of netsh's
// arguments shows here. The 42 is an interface index, which netsh takes in place of a name; it has
// to be looked up from the LUID first, and a failed lookup means netsh never runs.
const std::string kNetsh4 =
    "interface ipv4 set dnsservers name=42 source=static address=1.1.1.1 register=none validate=no";
const std::string kNetsh6 =
    "interface ipv6 set dnsservers name=42 source=static address=2606:4700:4700::1111 register=none validate=no";

using Configure = Tables;

TEST_F(Configure, GivesTheAdapterItsAddressesSettingsAndDnsServers) {
  auto configured = configureDevice(Context::make(), system, kAdapterLuid);
  ASSERT_TRUE(configured);
  EXPECT_TRUE(configured->ipv6);
  const auto addresses = rec.addresses();
  ASSERT_EQ(addresses.size(), 2u);
  // In creation order, IPv4 first. A /32 and a /128 cover nothing but the address itself, so no
  // neighbours count as on-link and traffic reaches the adapter only through routes.
  const std::pair<const char*, int> expected[] = {{"172.30.255.1", 32}, {"fdfe:7661:7200::1", 128}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(text(addresses[i].Address), expected[i].first);
    EXPECT_EQ(addresses[i].OnLinkPrefixLength, expected[i].second);
    EXPECT_EQ(addresses[i].InterfaceLuid, kAdapterLuid);
    EXPECT_EQ(addresses[i].PrefixOrigin, kOriginManual);
    EXPECT_EQ(addresses[i].SuffixOrigin, kOriginManual);
    // Preferred means usable at once. An address left tentative could not be used as a source
    // until detection had finished.
    EXPECT_EQ(addresses[i].DadState, kDadPreferred) << "duplicate address detection was off before it came";
    // All ones stands for an infinite lifetime, so the address does not expire during a long
    // session.
    EXPECT_EQ(addresses[i].ValidLifetime, 0xffffffffu) << "the lifetimes stay as initialised";
  }
  // Windows keeps these settings in one row per address family, so each has to be written twice.
  // The metric of 1 counts only because the automatic metric is off.
  for (const auto family : {kFamilyV4, kFamilyV6}) {
    const auto row = rec.interfaceRow(kAdapterLuid, family);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->NlMtu, 1400u);
    EXPECT_EQ(row->UseAutomaticMetric, 0);
    EXPECT_EQ(row->Metric, 1u);
    EXPECT_EQ(row->DadTransmits, 0u);
    // Windows refuses an IPv4 row written back with a site prefix length other than zero, so a row
    // that was read has to have it cleared before the write.
    EXPECT_EQ(row->SitePrefixLength, 0u);
    EXPECT_EQ(row->ForwardingEnabled, 1) << "other settings stay as read";
    EXPECT_EQ(row->RouterDiscoveryBehavior, 2u);
  }
  EXPECT_THAT(netsh.runs(), ElementsAre(kNetsh4, kNetsh6));
}

TEST_F(Configure, StopsAtTheFirstFailure) {
  struct Case {
    const char* function;
    // Which call of the function fails, counted from one. Where a function is called once per
    // family, 1 is the IPv4 call and 2 the IPv6 one.
    int nth;
    std::string message;  // the start of the error
    // Addresses still on the adapter after the error. Nothing is rolled back: when the second
    // create fails, the IPv4 address stays, hence 1.
    std::size_t addresses;
    std::size_t netshRuns;
  };
  // The interface settings come first, then the addresses.
  const Case cases[] = {
      {"SetIpInterfaceEntry", 1, "SetIpInterfaceEntry: ", 0, 0},
      {"SetIpInterfaceEntry", 2, "SetIpInterfaceEntry: ", 0, 0},
      {"CreateUnicastIpAddressEntry", 1, "CreateUnicastIpAddressEntry: ", 0, 0},
      {"CreateUnicastIpAddressEntry", 2, "CreateUnicastIpAddressEntry: ", 1, 0},
      {"ConvertInterfaceLuidToIndex", 1, "ConvertInterfaceLuidToIndex: ", 2, 0},
  };
  for (const auto& c : cases) {
    // Each case expects exact counts, so the doubles are set up afresh by hand; gtest calls
    // SetUp() only once for the whole test.
    SetUp();
    rec.failCall(c.function, c.nth, 5);
    auto result = configureDevice(Context::make(), system, kAdapterLuid);
    ASSERT_FALSE(result) << c.function;
    EXPECT_THAT(result.error().message(), StartsWith(c.message)) << c.function;
    // The function's name is put before the message, but the system's code must still be found in
    // the error.
    EXPECT_TRUE(errorCode(result.error(), 5)) << c.function;
    EXPECT_EQ(rec.addresses().size(), c.addresses) << c.function;
    EXPECT_EQ(netsh.runs().size(), c.netshRuns) << c.function;
  }
  // The interface read is not named: its bare error comes back, for IPv6
  // too when the error is not that IPv6 is missing.
  for (const int nth : {1, 2}) {
    SetUp();
    rec.failCall("GetIpInterfaceEntry", nth, 5);
    auto result = configureDevice(Context::make(), system, kAdapterLuid);
    ASSERT_FALSE(result) << nth;
    EXPECT_EQ(result.error().message(), systemError(5).message());
    // This holds for the second read too: both families' interface rows are dealt with before the
    // first address is created.
    EXPECT_TRUE(rec.addresses().empty());
  }
}

// IPv6 switched off on the machine: no IPv6 row on the adapter, or no IPv6
// stack at all. Every IPv6 step is left out and IPv4 is set up in full.
TEST_F(Configure, WithoutIPv6SetsUpIPv4Only) {
  struct Case {
    const char* name;
    // A function rather than a value, because it acts on the recorder and has to run after the
    // SetUp() of its own case.
    std::function<void()> switchOff;
  };
  const Case cases[] = {
      {"no IPv6 row", [&] { rec.switchOffIPv6(); }},
      {"no IPv6 stack", [&] { rec.failCall("GetIpInterfaceEntry", 2, ERROR_NOT_SUPPORTED); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    netsh.mode("noipv6");
    c.switchOff();
    auto configured = configureDevice(Context::make(), system, kAdapterLuid);
    ASSERT_TRUE(configured) << configured.error().message();
    EXPECT_FALSE(configured->ipv6);
    const auto addresses = rec.addresses();
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(text(addresses[0].Address), "172.30.255.1");
    EXPECT_EQ(addresses[0].DadState, kDadPreferred);
    const auto row = rec.interfaceRow(kAdapterLuid, kFamilyV4);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->NlMtu, 1400u);
    EXPECT_EQ(row->Metric, 1u);
    const auto calls = rec.calls();
    // The recorder lists failed calls as well, so a count of one shows that the IPv6 write was not
    // even tried, rather than tried and ignored.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetIpInterfaceEntry"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateUnicastIpAddressEntry"), 1);
    // A missing IPv6 is no error, but it must also keep the second netsh from running.
    EXPECT_THAT(netsh.runs(), ElementsAre(kNetsh4));
  }
}

// netsh inherits its pipe and no other handle of ours, however inheritable.
TEST_F(Configure, NetshInheritsOnlyItsOwnPipe) {
  // The event stands for any inheritable handle open in this process. A child started with plain
  // handle inheritance would receive it along with the pipe, so netsh has to be given an explicit
  // list of handles.
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  HANDLE event = CreateEventW(&inheritable, TRUE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  netsh.probe(event);
  auto configured = configureDevice(Context::make(), system, kAdapterLuid);
  // Closed only now, because the handle has to be open during both netsh runs for the answers to
  // mean anything.
  CloseHandle(event);
  ASSERT_TRUE(configured) << configured.error().message();
  // One answer for each run, IPv4 and then IPv6.
  EXPECT_THAT(netsh.inherited(), ElementsAre("no", "no"));
}

TEST_F(Configure, AFailingNetshStopsBeforeIPv6) {
  netsh.mode("fail");
  auto result = configureDevice(Context::make(), system, kAdapterLuid);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), StartsWith("настройка DNS: "));
  EXPECT_THAT(result.error().message(), ::testing::EndsWith("(Element not found.)"));
  // The failed run is in the log and no second one follows: the IPv6 servers are not set once the
  // IPv4 ones have failed.
  EXPECT_THAT(netsh.runs(), ElementsAre(kNetsh4));
}

TEST_F(Configure, CancellingKillsAHangingNetsh) {
  netsh.mode("hang");
  auto ctx = Context::make();
  // configureDevice() blocks this thread while netsh hangs, so the cancel has to come from
  // another. The wait is at most 500 rounds of 20 ms, about ten seconds, and then it cancels
  // anyway.
  std::thread canceller([&] {
    // Cancel once netsh has started (it logs before it waits); bounded.
    for (int i = 0; i < 500 && netsh.runs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx->cancel();
  });
  const auto started = Clock::now();
  auto result = configureDevice(ctx, system, kAdapterLuid);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would terminate the whole program.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), StartsWith("настройка DNS: "));
  EXPECT_THAT(result.error().message(), HasSubstr("(waiting)"));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(60)) << "killed, not waited for";
  // The cancel ends the configuration as a whole; the IPv6 run is not started after it.
  EXPECT_EQ(netsh.runs().size(), 1u);
}

using Bypasses = Tables;

TEST_F(Bypasses, FollowTheBestRouteAndCarryThirtySecondLifetimes) {
  rec.addRoute(physicalDefault("192.0.2.1"));
  RouteRow narrower = physicalDefault("192.0.2.254");
  narrower.DestinationPrefix.prefix = socketIP(ip::make_address("198.51.100.0"));
  narrower.DestinationPrefix.length = 24;
  narrower.Metric = 500;
  rec.addRoute(narrower);
  IpHelperBypasses bypasses(system.ip);
  EXPECT_TRUE(bypasses.add(ip::make_address("203.0.113.5")));
  EXPECT_TRUE(bypasses.add(ip::make_address("198.51.100.9")));
  // An address without a route is refused and leaves no record, which is why two records are
  // expected below and not three.
  EXPECT_FALSE(bypasses.add(ip::make_address("2001:db8::5"))) << "no IPv6 route";
  ASSERT_TRUE(bypasses.refresh());
  const auto& r = bypasses.records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(text(r[0].row), "203.0.113.5/32 via 192.0.2.1 if " + std::to_string(kPhysicalLuid));
  EXPECT_EQ(text(r[1].row), "198.51.100.9/32 via 192.0.2.254 if " + std::to_string(kPhysicalLuid))
      << "the longest prefix wins over the metric";
  for (const auto& b : r) {
    EXPECT_TRUE(b.owned);
    EXPECT_EQ(b.row.InterfaceIndex, kPhysicalIndex);
    EXPECT_EQ(b.row.ValidLifetime, 30u);
    EXPECT_EQ(b.row.PreferredLifetime, 30u);
    EXPECT_EQ(b.row.Metric, 0u);
    EXPECT_EQ(b.row.Protocol, kRouteProtocolNetMgmt);
  }
  // The two physical routes and one host route for each record.
  EXPECT_EQ(rec.routes().size(), 4u);
  // One second short of the 30. The refresh at 29 s moves the expiry to 59 s, the next 29 s lead
  // to 58 s with the routes still there, and one more second removes them.
  rec.advance(29);
  EXPECT_EQ(rec.routes().size(), 4u);
  ASSERT_TRUE(bypasses.refresh());  // renewed: 30 s from now
  rec.advance(29);
  EXPECT_EQ(rec.routes().size(), 4u);
  rec.advance(1);
  EXPECT_EQ(rec.routes().size(), 2u) << "not renewed, they expire";
  // The records outlive their routes: a renewal that finds the route gone creates it again from
  // the record.
  ASSERT_TRUE(bypasses.refresh());
  EXPECT_EQ(rec.routes().size(), 4u) << "an expired route of ours is made again";
  bypasses.remove();
  EXPECT_EQ(rec.routes().size(), 2u);
}

// Whether a write restarts a route's lifetime, and a refresher that ticks
// late (every 25 s instead of every 10), over five minutes: the peers'
// routes are there at every tick, and are made anew only when a write did
// not restart them.
TEST_F(Bypasses, NeverLapseWhateverTheRenewingWriteDoes) {
  // With a restart, each tick gives a route 30 s more. Without one, a route made at 0 s has 5 s
  // left at the first tick and would be gone at 30 s, before the second tick at 50 s. The refresh
  // must notice this and replace the route in time.
  for (const bool restarts : {true, false}) {
    SCOPED_TRACE(restarts ? "writes restart the lifetime" : "writes keep the lifetime");
    SetUp();
    rec.writesRestartLifetimes = restarts;
    rec.addRoute(physicalDefault("192.0.2.1"));
    IpHelperBypasses bypasses(system.ip);
    for (const char* a : {"203.0.113.5", "203.0.113.6"}) ASSERT_TRUE(bypasses.add(ip::make_address(a)));
    ASSERT_TRUE(bypasses.refresh());
    // Twelve ticks, at 25 s, 50 s and so on to 300 s. The routes are counted before each refresh,
    // when they are oldest: the default and two host routes.
    for (int t = 25; t <= 300; t += 25) {
      rec.advance(25);
      EXPECT_EQ(rec.routes().size(), 3u) << "at " << t << " s";
      ASSERT_TRUE(bypasses.refresh());
    }
    // The calls are copied before remove(), whose own deletes would spoil the count. Replacing two
    // routes at each of twelve ticks makes 24 deletes.
    const auto calls = rec.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DeleteIpForwardEntry2"), restarts ? 0 : 2 * 12);
    bypasses.remove();
    EXPECT_EQ(rec.routes().size(), 1u);
    rec.writesRestartLifetimes = true;
  }
}

TEST_F(Bypasses, LeaveSomebodyElsesRouteAlone) {
  rec.addRoute(physicalDefault("192.0.2.1"));
  IpHelperBypasses bypasses(system.ip);
  ASSERT_TRUE(bypasses.add(ip::make_address("203.0.113.5")));
  ASSERT_TRUE(bypasses.add(ip::make_address("203.0.113.6")));
  // add() has only made the record so far; the route itself is created by refresh(). That leaves
  // room here to put an identical route in first.
  rec.addRoute(bypasses.records()[0].row);  // the same host route, made by someone else
  ASSERT_TRUE(bypasses.refresh());
  // Ownership is settled when refresh() tries to create the route. One that exists already is no
  // error, but it is not taken over either.
  EXPECT_FALSE(bypasses.records()[0].owned);
  EXPECT_TRUE(bypasses.records()[1].owned);
  ASSERT_TRUE(bypasses.refresh());
  const auto calls = rec.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetIpForwardEntry2"), 1) << "only ours is renewed";
  bypasses.remove();
  ASSERT_EQ(rec.routes().size(), 2u);
  EXPECT_EQ(text(rec.routes()[1]), text(bypasses.records()[0].row)) << "theirs survives";
}

TEST_F(Bypasses, StopAtTheFirstOtherError) {
  rec.addInterface(kPhysicalLuid, kPhysicalIndex);  // the route is still there: a failed write is an error
  rec.addRoute(physicalDefault("192.0.2.1"));
  IpHelperBypasses bypasses(system.ip);
  for (const char* a : {"203.0.113.5", "203.0.113.6", "203.0.113.7"}) ASSERT_TRUE(bypasses.add(ip::make_address(a)));
  // The first record gets its route, the second meets the error and the third is not tried. What
  // was made is kept, and the next refresh() continues from there.
  rec.failCall("CreateIpForwardEntry2", 2, 5);
  auto first = bypasses.refresh();
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message(), StartsWith("CreateIpForwardEntry2: "));
  EXPECT_TRUE(bypasses.records()[0].owned);
  EXPECT_FALSE(bypasses.records()[2].owned) << "not reached";
  ASSERT_TRUE(bypasses.refresh());
  // Counted from here on, not from the start of the test: the refresh just above has already
  // renewed the first record with this call.
  rec.failCall("SetIpForwardEntry2", 1, 5);
  auto renewal = bypasses.refresh();
  ASSERT_FALSE(renewal);
  EXPECT_THAT(renewal.error().message(), StartsWith("SetIpForwardEntry2: "));
  // The renewal writes the route and then reads it back, so this error can appear only after a
  // write that succeeded.
  rec.failCall("GetIpForwardEntry2", 1, 5);
  auto readBack = bypasses.refresh();
  ASSERT_FALSE(readBack);
  EXPECT_THAT(readBack.error().message(), StartsWith("GetIpForwardEntry2: "));
  // Four routes are in the table. The first delete fails and the other two succeed, which leaves
  // the default and one host route.
  rec.failCall("DeleteIpForwardEntry2", 1, 5);
  bypasses.remove();  // failures are ignored; the rest go
  EXPECT_EQ(rec.routes().size(), 2u);
}

using VpnRoutes = Tables;

// Two /1 routes cover a whole address family, and being longer than a /0 they win over the default
// route. The physical defaults can therefore stay untouched and take over again once the halves
// are gone.
TEST_F(VpnRoutes, FourHalvesOnTheAdapterAndBackAgain) {
  rec.addRoute(physicalDefault("192.0.2.1"));
  rec.addRoute(physicalDefault("2001:db8::1"));
  auto rows = installVPNRoutes(system.ip, kAdapterLuid);
  ASSERT_TRUE(rows);
  std::vector<std::string> made;
  for (const auto& r : *rows) {
    made.push_back(text(r));
    // The LUID alone names the interface; Windows looks at the index only when no LUID is given.
    EXPECT_EQ(r.InterfaceIndex, 0u);
    EXPECT_EQ(r.Metric, 0u);
    EXPECT_EQ(r.Protocol, kRouteProtocolNetMgmt);
  }
  const std::string adapter = " if " + std::to_string(kAdapterLuid);
  EXPECT_THAT(made, ElementsAre("0.0.0.0/1 via 0.0.0.0" + adapter, "128.0.0.0/1 via 0.0.0.0" + adapter,
                                "::/1 via ::" + adapter, "8000::/1 via ::" + adapter));
  EXPECT_EQ(rec.routes().size(), 6u);
  // Removal must carry on past a route that is already gone and still delete the ones after it.
  ASSERT_EQ(system.ip.DeleteIpForwardEntry2(&(*rows)[1]), 0u);  // vanished meanwhile
  removeVPNRoutes(system.ip, *rows);
  ASSERT_EQ(rec.routes().size(), 2u) << "the defaults stay";
  EXPECT_EQ(rec.routes()[0].InterfaceLuid, kPhysicalLuid);
}

TEST_F(VpnRoutes, AFailedThirdCreateTakesTheFirstTwoBack) {
  rec.failCall("CreateIpForwardEntry2", 3, 5);
  auto rows = installVPNRoutes(system.ip, kAdapterLuid);
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().message(), StartsWith("CreateIpForwardEntry2: "));
  EXPECT_TRUE(rec.routes().empty());
  std::vector<std::string> writes;
  // Preparing a row changes nothing in the system, so those calls are left out and only the order
  // of real changes is compared.
  for (const auto& c : rec.calls()) {
    if (c != "InitializeIpForwardEntry") writes.push_back(c);
  }
  // Three creates, the failed one included, but two deletes: the third route was never made, so
  // there is nothing of it to take back.
  EXPECT_THAT(writes, ElementsAre("CreateIpForwardEntry2", "CreateIpForwardEntry2", "CreateIpForwardEntry2",
                                  "DeleteIpForwardEntry2", "DeleteIpForwardEntry2"));
}

using DnsFilter = Tables;

// The two blocks: while connecting (every interface) and connected (all
// but the adapter). Both block ports 53 and 853 in a dynamic session and a
// sublayer of their own.
struct Block {
  const char* name;
  // On success it gives back the function that lifts the block. The lambdas below bring both
  // installers to this one form, since protectDNS() also needs the adapter's LUID.
  std::function<Result<std::function<void()>>(const Wfp&)> install;
  std::vector<std::uint64_t> exempt;  // the interfaces let through
  const char* subLayer;
};
// The two sublayer keys differ in their last digit only, but they must differ: both blocks are
// installed at the same time for a while, and WFP refuses a second sublayer with the same key.
const Block kBlocks[] = {
    {"blockDNS", [](const Wfp& wfp) { return blockDNS(wfp); }, {}, "5f0d6a1e-3c7b-4e29-9a41-7d2b8c60e1f3"},
    {"protectDNS", [](const Wfp& wfp) { return protectDNS(wfp, kAdapterLuid); }, {kAdapterLuid},
     "5f0d6a1e-3c7b-4e29-9a41-7d2b8c60e1f4"},
};

TEST_F(DnsFilter, BlocksBothDnsPortsInASublayerOfItsOwnAboveEveryOther) {
  const GUID v4 = guid("c38d57d1-05a7-4c33-904f-7fbceee60e82"), v6 = guid("4a72393b-319f-44bc-84c3-ba54dcb3b6b4");
  // One filter for each pair of port and address family, in the order they are added. Port 53 is
  // plain DNS, 853 is DNS over TLS.
  const std::pair<std::uint64_t, GUID> expected[] = {{53, v4}, {53, v6}, {853, v4}, {853, v6}};
  for (const auto& b : kBlocks) {
    SCOPED_TRACE(b.name);
    SetUp();
    auto undo = b.install(system.wfp);
    ASSERT_TRUE(undo);
    const auto sessions = rec.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].name, "Vardel DNS");
    // WFP deletes a dynamic session's objects when the session ends, even if the process dies, so
    // a crash cannot leave the machine without DNS.
    EXPECT_EQ(sessions[0].flags, kSessionDynamic);
    EXPECT_EQ(sessions[0].authnService, kAuthnWinNT);
    const auto layers = rec.subLayers();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(layers[0].key, guid(b.subLayer)));
    EXPECT_EQ(layers[0].name, "Vardel DNS");
    EXPECT_EQ(layers[0].flags, 0u) << "not persistent: it goes with the session";
    EXPECT_EQ(layers[0].weight, 0xffff) << "above the default sublayer and every other product's";
    const auto filters = rec.filters();
    ASSERT_EQ(filters.size(), 4u);
    for (std::size_t i = 0; i < filters.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& f = filters[i];
      EXPECT_EQ(f.name, "Vardel DNS");
      EXPECT_TRUE(IsEqualGUID(f.layer, expected[i].second)) << "V4 then V6";
      EXPECT_TRUE(IsEqualGUID(f.subLayer, guid(b.subLayer)));
      // Given as an 8-bit value, a weight picks one of the ranges 0 to 15, and the engine itself
      // works out the weight within that range.
      EXPECT_EQ(f.weightType, kTypeUint8);
      EXPECT_EQ(f.weight, 15u) << "the highest weight range";
      EXPECT_EQ(f.flags, 0u);
      EXPECT_EQ(f.action, kActionBlock);
      // All conditions must match: no gap for TCP, UDP or either family.
      ASSERT_EQ(f.conditions.size(), b.exempt.empty() ? 1u : 2u);
      EXPECT_TRUE(IsEqualGUID(f.conditions[0].Key, guid("c35a604d-d22b-4e1a-91b4-68f674ee674b")));
      EXPECT_EQ(f.conditions[0].Match, kMatchEqual);
      EXPECT_EQ(f.conditions[0].Value.Type, kTypeUint16);
      EXPECT_EQ(f.conditions[0].Value.Value, expected[i].first);
      // Not equal to the adapter's LUID: DNS through any other interface matches and is blocked,
      // while DNS through the adapter does not match and passes this filter.
      if (f.conditions.size() > 1) {
        EXPECT_TRUE(IsEqualGUID(f.conditions[1].Key, guid("4cd62a49-59c3-4969-b7f3-bda5d32890a4")));
        EXPECT_EQ(f.conditions[1].Match, kMatchNotEqual);
        EXPECT_EQ(f.conditions[1].Value.Type, kTypeUint64);
      }
      // WFP holds a 64-bit condition value by pointer, so the LUIDs are compared through this list
      // and not through the condition.
      EXPECT_EQ(f.luids, b.exempt);
    }
    (*undo)();
    EXPECT_TRUE(rec.filters().empty());
    EXPECT_TRUE(rec.subLayers().empty()) << "the sublayer goes with the session";
    EXPECT_EQ(rec.openEngines(), 0);
  }
}

TEST_F(DnsFilter, FailuresLeaveNothingInstalled) {
  struct Case {
    const char* function;
    int nth;
    const char* prefix;
  };
  // A failure at each stage. The fourth FwpmFilterAdd0 is the last one, with three filters already
  // in place that have to disappear again.
  const Case cases[] = {
      {"FwpmEngineOpen0", 1, "WFP DNS: "},
      {"FwpmSubLayerAdd0", 1, "WFP DNS: "},
      {"FwpmFilterAdd0", 1, "фильтр DNS: "},
      {"FwpmFilterAdd0", 2, "фильтр DNS: "},
      {"FwpmFilterAdd0", 4, "фильтр DNS: "},
  };
  for (const auto& b : kBlocks) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(b.name) + " " + c.function + " " + std::to_string(c.nth));
      SetUp();
      rec.failCall(c.function, c.nth, 1764);
      auto undo = b.install(system.wfp);
      ASSERT_FALSE(undo);
      EXPECT_THAT(undo.error().message(), StartsWith(c.prefix));
      EXPECT_TRUE(errorCode(undo.error(), 1764));
      EXPECT_TRUE(rec.filters().empty()) << "the filters added go with the session";
      EXPECT_TRUE(rec.subLayers().empty());
      // The caller gets no undo function after a failure, so the installer has to close the engine
      // itself.
      EXPECT_EQ(rec.openEngines(), 0);
    }
  }
}

// The connecting block's session closes after the adapter's block is in:
// the adapter's filters and sublayer stay.
TEST_F(DnsFilter, TheAdaptersBlockOutlivesTheConnectingOne) {
  auto early = blockDNS(system.wfp);
  ASSERT_TRUE(early);
  auto protect = protectDNS(system.wfp, kAdapterLuid);
  ASSERT_TRUE(protect) << "both sublayers at once";
  // Four filters from each block. While both are in, the connecting block still stops DNS on the
  // adapter too, since a block in either sublayer is enough; the adapter's DNS opens only when the
  // early one is lifted.
  EXPECT_EQ(rec.filters().size(), 8u);
  EXPECT_EQ(rec.subLayers().size(), 2u);
  (*early)();
  const auto filters = rec.filters();
  ASSERT_EQ(filters.size(), 4u);
  // Only the adapter's filters carry a LUID, so this shows which of the two sets survived.
  for (const auto& f : filters) EXPECT_THAT(f.luids, ElementsAre(kAdapterLuid));
  ASSERT_EQ(rec.subLayers().size(), 1u);
  EXPECT_TRUE(IsEqualGUID(rec.subLayers()[0].key, filters[0].subLayer));
  EXPECT_EQ(rec.openEngines(), 1);
  (*protect)();
  EXPECT_TRUE(rec.filters().empty());
  EXPECT_TRUE(rec.subLayers().empty());
  EXPECT_EQ(rec.openEngines(), 0);
}

// Quotes are added only when needed: for an empty argument, which would otherwise vanish from the
// command line, and for spaces or quotes. A backslash is doubled only before a quote. In the last
// case the one before the space stays single, while the final one is doubled so that it does not
// escape the closing quote.
TEST(QuoteArgument, ReadsBackAsGiven) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"name=42", L"name=42"},
      {L"", L"\"\""},
      {L"C:\\Windows\\System32\\netsh.exe", L"C:\\Windows\\System32\\netsh.exe"},
      {L"a b", L"\"a b\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"trailing\\ slash\\", L"\"trailing\\ slash\\\\\""},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quoteArgument(arg), quoted);
}

// The first three groups are read as numbers, the last two as bytes in the order written. Data4
// therefore starts with 0x90 from "904f" and ends with 0x82, the last pair of the text.
TEST(Guid, ReadsTheTextForm) {
  const GUID g = guid("c38d57d1-05a7-4c33-904f-7fbceee60e82");
  EXPECT_EQ(g.Data1, 0xc38d57d1u);
  EXPECT_EQ(g.Data2, 0x05a7);
  EXPECT_EQ(g.Data3, 0x4c33);
  EXPECT_EQ(g.Data4[0], 0x90);
  EXPECT_EQ(g.Data4[7], 0x82);
}

}  // namespace
}  // namespace vardel::tunnel::testing
