// Network changes: the watch over the recording system's notifications and
// resume, the bypass routes moved after a change, and the real IP Helper
// registrations under Wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/windows/tunnel/fixture.h"
#include "windows/tunnel/network_watch_windows.h"
#include "windows/tunnel/platform_windows.h"
#include "windows/tunnel/routes_windows.h"

namespace vardel::tunnel::testing {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint64_t kCableLuid = 0x0006000000000003;
constexpr std::uint32_t kCableIndex = 4;

// Counts in changes the calls a watch makes and collects in notes what it reports about itself.
// The watch and the test share one OwnRoutes, so a host added while the watch runs is already
// excluded at the next notification.
class Watching : public Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    own->setAdapter(kAdapterLuid);
  }

  // The callbacks capture this, so a test must run the returned undo before the fixture goes away.
  run::Undo watch() {
    return watchNetwork(system.ip, own, [this] { ++changes; }, [this](const std::string& n) { notes.push_back(n); });
  }

  std::shared_ptr<OwnRoutes> own = std::make_shared<OwnRoutes>();
  std::atomic<int> changes{0};
  std::vector<std::string> notes;
};

TEST_F(Watching, RouteAndInterfaceChangesCallBackButTheRunsOwnDoNot) {
  auto undo = watch();
  const auto regs = rec.registrations();
  // One registration is for routes and one for interfaces; both ask for either address family, so
  // a single callback of each kind serves IPv4 and IPv6.
  ASSERT_EQ(regs.size(), 2u);
  for (const auto& r : regs) EXPECT_EQ(r.family, kFamilyAny) << "both families";
  EXPECT_TRUE(notes.empty());

  // The return value is the number of registered callbacks the event reached, changes the number
  // the watch let through. Checking both tells a missing registration from a filtered event.
  EXPECT_EQ(rec.fireRouteChange(physicalDefault("192.0.2.1")), 1);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(rec.fireRouteChange(physicalDefault("2001:db8::1")), 1);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(rec.fireInterfaceChange(kPhysicalLuid), 1);
  EXPECT_EQ(changes, 3);

  // The adapter's routes and interface, and a peer's host route: the run's own.
  RouteRow half = physicalDefault("0.0.0.0");
  half.InterfaceLuid = kAdapterLuid;
  half.DestinationPrefix.length = 1;
  rec.fireRouteChange(half);
  rec.fireInterfaceChange(kAdapterLuid);
  const auto peer = socketIP(ip::make_address("203.0.113.5"));
  // Added after the watch began: the filter has to consult OwnRoutes at each notification, as a
  // copy taken at registration would miss this peer.
  own->addHost(peer);
  RouteRow host = physicalDefault("192.0.2.1");
  // This row lies on the physical interface, so only its destination can mark it as the run's own:
  // the address must match a known host and the prefix must cover that one address. The same
  // address with length 24 counts as a foreign change, taking changes from 3 to 4.
  host.DestinationPrefix = {peer, 32};
  rec.fireRouteChange(host);
  EXPECT_EQ(changes, 3);
  host.DestinationPrefix.length = 24;
  rec.fireRouteChange(host);
  EXPECT_EQ(changes, 4) << "a network around a peer is not the run's";
  undo();
}

// The first callback is held open on one thread while the undo runs on another. If the undo
// returned early, its caller could destroy what the callback is still using.
TEST_F(Watching, TheUndoCancelsBothAndWaitsForACallInProgress) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  auto undo = watchNetwork(
      system.ip, own,
      [&] {
        // Only the first call blocks. A second one would throw at set_value, since a promise can
        // be fulfilled once.
        if (++calls == 1) {
          entered.set_value();
          released.wait();
        }
      },
      nullptr);
  // Taken before the undo, because the callback and context pointers in this copy are needed
  // further down, when the system's own list is empty.
  const auto regs = rec.registrations();
  ASSERT_EQ(regs.size(), 2u);
  std::thread notifier([&] { rec.fireRouteChange(physicalDefault("192.0.2.1")); });
  // The undo may start only once the callback is known to be running; otherwise it could cancel
  // first and the test would prove nothing about waiting.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // The async policy matters: a deferred task would not start until waited on without a limit, and
  // wait_for would report deferred instead of timeout.
  auto undone = std::async(std::launch::async, undo);
  // A slow machine cannot fail this check wrongly: until release is set the undo has to stay
  // blocked, however long that takes.
  EXPECT_EQ(undone.wait_for(200ms), std::future_status::timeout) << "a call is in progress";
  release.set_value();
  ASSERT_EQ(undone.wait_for(10s), std::future_status::ready);
  notifier.join();
  EXPECT_TRUE(rec.registrations().empty());
  const auto log = rec.calls();
  EXPECT_EQ(std::count(log.begin(), log.end(), "CancelMibChangeNotify2"), 2);

  // Nothing starts afterwards: no registration is left, a late callback of
  // a system that did not wait finds nothing, and resume passes it by.
  EXPECT_EQ(rec.fireRouteChange(physicalDefault("192.0.2.1")), 0);
  // Calls the saved callbacks directly with their old contexts, past the cancelled registrations.
  // Both rows are foreign to the run, so a watch still alive would count them and calls would
  // exceed 1.
  for (const auto& r : regs) {
    if (r.route) {
      RouteRow row = physicalDefault("192.0.2.1");
      r.onRoute(r.context, &row, 0);
    } else {
      InterfaceRow row{};
      row.InterfaceLuid = kPhysicalLuid;
      r.onInterface(r.context, &row, 0);
    }
  }
  notifyResume();
  EXPECT_EQ(calls, 1);
}

TEST_F(Watching, WithoutTheSystemsNotificationsOnlyResumeIsLeft) {
  struct Case {
    const char* name;
    bool routeMissing, interfaceMissing;
    std::size_t registered;
  };
  // The interface notification is missing in both cases, hence the fixed 1 in the expected number
  // of notes: 1 + 1 = 2 when both are missing, 0 + 1 = 1 when only interfaces are. A missing
  // function does not make the watch fail.
  const Case cases[] = {{"both missing", true, true, 0}, {"interfaces missing", false, true, 1}};
  for (const auto& c : cases) {
    // Run again for each case so that the functions replaced by the previous one are back; without
    // it the second case would register nothing instead of one.
    SetUp();
    notes.clear();
    changes = 0;
    if (c.routeMissing) {
      system.ip.NotifyRouteChange2 = [](std::uint16_t, RouteChangeCallback, void*, BOOLEAN, HANDLE*) -> DWORD {
        return ERROR_PROC_NOT_FOUND;
      };
    }
    if (c.interfaceMissing) {
      system.ip.NotifyIpInterfaceChange = [](std::uint16_t, InterfaceChangeCallback, void*, BOOLEAN,
                                             HANDLE*) -> DWORD { return ERROR_PROC_NOT_FOUND; };
    }
    auto undo = watch();
    EXPECT_EQ(rec.registrations().size(), c.registered) << c.name;
    ASSERT_EQ(notes.size(), (c.routeMissing ? 1u : 0u) + 1u) << c.name;
    // Routes are registered before interfaces, so the interface note is the last one, and the
    // route note, if there is one, the first.
    EXPECT_THAT(notes.back(), HasSubstr("NotifyIpInterfaceChange: ")) << c.name;
    if (c.routeMissing) {
      EXPECT_THAT(notes.front(), HasSubstr("NotifyRouteChange2: ")) << c.name;
    }
    notifyResume();
    EXPECT_EQ(changes, 1) << c.name;
    undo();
    const auto log = rec.calls();
    EXPECT_EQ(std::count(log.begin(), log.end(), "CancelMibChangeNotify2"), static_cast<long>(c.registered))
        << c.name << ": only what was registered is cancelled";
  }
}

// notifyResume takes no argument and reaches the watches that are active in the process. Ending
// the first leaves changes at 1 while other goes on to 2, so an undo removes its own watch alone.
TEST_F(Watching, ResumeReachesEveryActiveWatch) {
  std::atomic<int> other{0};
  auto first = watch();
  auto second = watchNetwork(system.ip, own, [&] { ++other; }, nullptr);
  notifyResume();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(other, 1);
  first();
  notifyResume();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(other, 2);
  second();
}

// The platform's watch passes over the adapter it opened.
TEST_F(Watching, ThePlatformPassesOverItsOwnAdapter) {
  WindowsPlatform::Options options;
  // Stands in for the real driver, giving a device whose LUID is the one the events below carry.
  options.openDevice = [](const std::string&, std::string_view) -> Result<std::shared_ptr<run::Device>> {
    return std::shared_ptr<run::Device>(std::make_shared<RecordingAdapter>(kAdapterLuid));
  };
  WindowsPlatform platform(system, std::move(options));
  // The platform keeps its own record of the run's adapter. The fixture's already names
  // kAdapterLuid, yet the first change is counted, because the platform learns the LUID only from
  // openDevice.
  auto undo = platform.watchNetwork([this] { ++changes; });
  ASSERT_TRUE(undo);
  rec.fireInterfaceChange(kAdapterLuid);
  EXPECT_EQ(changes, 1) << "not open yet: any interface counts";
  auto device = platform.openDevice();
  ASSERT_TRUE(device);
  rec.fireInterfaceChange(kAdapterLuid);
  EXPECT_EQ(changes, 1);
  rec.fireInterfaceChange(kPhysicalLuid);
  EXPECT_EQ(changes, 2);
  (*undo)();
  (*device)->Close();
}

// A machine with two ways out, the physical interface and the cable. Tests change the recorded
// route table by hand and then look at where the host routes ended up.
class Rerouting : public Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    rec.addInterface(kPhysicalLuid, kPhysicalIndex);
    rec.addInterface(kCableLuid, kCableIndex);
    own->setAdapter(kAdapterLuid);
  }

  RouteRow cableDefault(const char* gateway, std::uint32_t metric) {
    RouteRow row = physicalDefault(gateway);
    row.InterfaceLuid = kCableLuid;
    row.InterfaceIndex = kCableIndex;
    row.Metric = metric;
    return row;
  }

  // The tunnel as it stands once connected: the four halves on the adapter.
  void tunnelUp() { ASSERT_TRUE(installVPNRoutes(system.ip, kAdapterLuid)); }

  // The host routes in table order. A moved route is deleted and created anew, so it goes behind
  // those that stayed, which the ElementsAre checks rely on.
  std::vector<std::string> hostRoutes() {
    std::vector<std::string> out;
    for (const auto& r : rec.routes()) {
      if (r.DestinationPrefix.length == 32 || r.DestinationPrefix.length == 128) out.push_back(text(r));
    }
    return out;
  }

  std::shared_ptr<OwnRoutes> own = std::make_shared<OwnRoutes>();
};

// The tail of a route's text form, so that an expected line names the interface as well as the
// gateway.
const std::string kPhysical = " if " + std::to_string(kPhysicalLuid);
const std::string kCable = " if " + std::to_string(kCableLuid);

TEST_F(Rerouting, MovesTheRunsRoutesToTheNewGatewayAndLeavesOthersAlone) {
  const RouteRow wifi = physicalDefault("192.0.2.1");
  rec.addRoute(wifi);
  IpHelperBypasses bypasses(system.ip, own);
  // The way out is looked up here, so the default route must already be in the table; the host
  // route itself is written only by refresh.
  ASSERT_TRUE(bypasses.add(ip::make_address("203.0.113.5")));
  ASSERT_TRUE(bypasses.add(ip::make_address("203.0.113.6")));
  rec.addRoute(bypasses.records()[1].row);  // somebody else's, the same
  // Creates the first route and finds the second already present. That one is recorded as not
  // owned, so reroute and remove must leave it.
  ASSERT_TRUE(bypasses.refresh());
  tunnelUp();
  const std::string theirs = "203.0.113.6/32 via 192.0.2.1" + kPhysical;

  ASSERT_TRUE(bypasses.reroute());
  EXPECT_THAT(hostRoutes(), ElementsAre(theirs, "203.0.113.5/32 via 192.0.2.1" + kPhysical))
      << "no change, nothing moves: the tunnel's halves and our own route are looked past";
  auto log = rec.calls();
  EXPECT_EQ(std::count(log.begin(), log.end(), "DeleteIpForwardEntry2"), 0);

  // The cable comes, with a lower metric; the Wi-Fi's default stays.
  const RouteRow cable = cableDefault("198.51.100.1", 5);
  rec.addRoute(cable);
  ASSERT_TRUE(bypasses.reroute());
  EXPECT_THAT(hostRoutes(), ElementsAre(theirs, "203.0.113.5/32 via 198.51.100.1" + kCable))
      << "ours moved; theirs stays, and is still the way to its address";
  EXPECT_TRUE(bypasses.records()[0].owned);
  EXPECT_EQ(bypasses.records()[0].row.InterfaceIndex, kCableIndex);
  EXPECT_EQ(bypasses.records()[0].row.ValidLifetime, kBypassLifetime);
  EXPECT_EQ(bypasses.records()[0].row.Protocol, kRouteProtocolNetMgmt);
  EXPECT_FALSE(bypasses.records()[1].owned);

  // The cable goes, and the Wi-Fi's gateway changes.
  ASSERT_EQ(system.ip.DeleteIpForwardEntry2(&cable), 0u);
  rec.removeInterface(kCableLuid);
  rec.addRoute(physicalDefault("192.0.2.254"));
  ASSERT_EQ(system.ip.DeleteIpForwardEntry2(&wifi), 0u);
  ASSERT_TRUE(bypasses.reroute());
  EXPECT_THAT(hostRoutes(), ElementsAre(theirs, "203.0.113.5/32 via 192.0.2.254" + kPhysical));
  bypasses.remove();
  EXPECT_THAT(hostRoutes(), ElementsAre(theirs));
  EXPECT_EQ(rec.openTables(), 0);
}

TEST_F(Rerouting, PrefersTheLongestPrefixAndStaysWithoutAWayOut) {
  IpHelperBypasses bypasses(system.ip, own);
  rec.addRoute(physicalDefault("192.0.2.1"));
  ASSERT_TRUE(bypasses.add(ip::make_address("203.0.113.5")));
  ASSERT_TRUE(bypasses.refresh());
  tunnelUp();
  RouteRow narrower = physicalDefault("192.0.2.9");
  narrower.DestinationPrefix = {socketIP(ip::make_address("203.0.113.0")), 24};
  // A deliberately poor metric: the /24 has 900 against 0 for the cable's default route, and must
  // still win, because metrics decide only between prefixes of equal length.
  narrower.Metric = 900;
  rec.addRoute(narrower);
  rec.addRoute(cableDefault("198.51.100.1", 0));
  ASSERT_TRUE(bypasses.reroute());
  EXPECT_THAT(hostRoutes(), ElementsAre("203.0.113.5/32 via 192.0.2.9" + kPhysical));

  // Everything but the tunnel goes: the route stays for the network to come back.
  for (const auto& r : rec.routes()) {
    // Removes the two defaults and the /24. What remains is the tunnel's halves, which are no way
    // out for a bypass, and the host route itself, so the lookup finds nothing and reroute still
    // succeeds.
    if (r.InterfaceLuid != kAdapterLuid && r.DestinationPrefix.length < 32) (void)system.ip.DeleteIpForwardEntry2(&r);
  }
  ASSERT_TRUE(bypasses.reroute());
  EXPECT_THAT(hostRoutes(), ElementsAre("203.0.113.5/32 via 192.0.2.9" + kPhysical));
  EXPECT_TRUE(bypasses.records()[0].owned);
}

TEST_F(Rerouting, MovesAnIpv6RouteAsWell) {
  rec.addRoute(physicalDefault("2001:db8::1"));
  IpHelperBypasses bypasses(system.ip, own);
  ASSERT_TRUE(bypasses.add(ip::make_address("2001:db8:5::5")));
  ASSERT_TRUE(bypasses.refresh());
  tunnelUp();
  // Metric 0 would make this the best default if the address families were not kept apart.
  RouteRow v4 = cableDefault("198.51.100.1", 0);
  rec.addRoute(v4);
  ASSERT_TRUE(bypasses.reroute());
  EXPECT_THAT(hostRoutes(), ElementsAre("2001:db8:5::5/128 via 2001:db8::1" + kPhysical)) << "an IPv4 route is no way";
  rec.addRoute(cableDefault("2001:db8:1::1", 5));
  ASSERT_TRUE(bypasses.reroute());
  EXPECT_THAT(hostRoutes(), ElementsAre("2001:db8:5::5/128 via 2001:db8:1::1" + kCable));
}

TEST_F(Rerouting, ARefreshUnderALinkThatWentMovesOrSkips) {
  const RouteRow wifi = physicalDefault("192.0.2.1");
  rec.addRoute(wifi);
  IpHelperBypasses bypasses(system.ip, own);
  ASSERT_TRUE(bypasses.add(ip::make_address("203.0.113.5")));
  ASSERT_TRUE(bypasses.refresh());
  tunnelUp();
  // The Wi-Fi goes with no word of it: the renewal's write fails.
  ASSERT_EQ(system.ip.DeleteIpForwardEntry2(&wifi), 0u);
  rec.removeInterface(kPhysicalLuid);
  // Makes the next write fail once. The refresh then looks for another way, finds only the tunnel,
  // and reports success with the old row left in the table.
  rec.failCall("SetIpForwardEntry2", 1, 1168);
  ASSERT_TRUE(bypasses.refresh()) << "no route for now: skipped";
  EXPECT_THAT(hostRoutes(), ElementsAre("203.0.113.5/32 via 192.0.2.1" + kPhysical));

  rec.addRoute(cableDefault("198.51.100.1", 5));
  // Armed again, as the first failure has been used up. This time the lookup after the failed
  // write finds the cable, and the route moves within the refresh itself.
  rec.failCall("SetIpForwardEntry2", 1, 1168);
  ASSERT_TRUE(bypasses.refresh());
  EXPECT_THAT(hostRoutes(), ElementsAre("203.0.113.5/32 via 198.51.100.1" + kCable)) << "moved where it goes now";
  EXPECT_TRUE(bypasses.records()[0].owned);
  EXPECT_EQ(rec.openTables(), 0);
}

TEST_F(Rerouting, StopsAtTheFirstError) {
  rec.addRoute(physicalDefault("192.0.2.1"));
  IpHelperBypasses bypasses(system.ip, own);
  for (const char* a : {"203.0.113.5", "203.0.113.6"}) ASSERT_TRUE(bypasses.add(ip::make_address(a)));
  ASSERT_TRUE(bypasses.refresh());
  rec.addRoute(cableDefault("198.51.100.1", 5));

  // The table is read before anything is deleted, so an error here leaves both host routes in
  // place.
  rec.failCall("GetIpForwardTable2", 1, 5);
  auto lookup = bypasses.reroute();
  ASSERT_FALSE(lookup);
  EXPECT_THAT(lookup.error().message(), StartsWith("GetIpForwardTable2: "));
  EXPECT_THAT(hostRoutes(), ElementsAre("203.0.113.5/32 via 192.0.2.1" + kPhysical,
                                        "203.0.113.6/32 via 192.0.2.1" + kPhysical));

  rec.failCall("CreateIpForwardEntry2", 2, 5);
  auto create = bypasses.reroute();
  ASSERT_FALSE(create);
  EXPECT_THAT(create.error().message(), StartsWith("CreateIpForwardEntry2: "));
  EXPECT_THAT(hostRoutes(), ElementsAre("203.0.113.5/32 via 198.51.100.1" + kCable))
      << "the second's old route is gone, its new one not made";
  // Ownership ends with the deletion, so the record does not claim a route that is not in the
  // table. The next refresh creates it and remove then takes both away.
  EXPECT_FALSE(bypasses.records()[1].owned);
  ASSERT_TRUE(bypasses.refresh()) << "the refresher makes it";
  EXPECT_EQ(hostRoutes().size(), 2u);
  bypasses.remove();
  EXPECT_TRUE(hostRoutes().empty());
  EXPECT_EQ(rec.openTables(), 0);
}

// The system's own IP Helper under Wine: the layouts as declared, and the
// notifications registered and cancelled.
TEST(RealIpHelper, RegistersAndCancelsTheNotificationsAndReadsTheRouteTable) {
  const IpHelper& real = systemIpHelper();
  std::vector<std::string> notes;
  auto undo = watchNetwork(real, std::make_shared<OwnRoutes>(), [] {}, [&](const std::string& n) { notes.push_back(n); });
  // An older Wine may lack them: then each missing one is a note, not a failure.
  HMODULE module = loadSystemLibrary(L"iphlpapi.dll");
  // The expected number of notes comes from the same library the watch uses, so the test holds
  // whether both functions, one or neither are exported.
  std::size_t missing = 0;
  for (const char* name : {"NotifyRouteChange2", "NotifyIpInterfaceChange"}) {
    if (!GetProcAddress(module, name)) ++missing;
  }
  // The message is guarded because the check can also fail with no notes at all, when front()
  // would have no element to return.
  EXPECT_EQ(notes.size(), missing) << (notes.empty() ? "" : notes.front());
  undo();

  RouteTable* table = nullptr;
  ASSERT_EQ(real.GetIpForwardTable2(kFamilyAny, &table), 0u);
  ASSERT_NE(table, nullptr);
  // Reads each row through the declared layout. A wrong row size would shift the rows after the
  // first, and families or prefix lengths out of range would show it.
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const auto family = table->Table[i].DestinationPrefix.prefix.family;
    EXPECT_TRUE(family == kFamilyV4 || family == kFamilyV6) << i;
    EXPECT_LE(table->Table[i].DestinationPrefix.length, family == kFamilyV4 ? 32 : 128) << i;
  }
  // The system allocated the table, so it has to go back through FreeMibTable and not through
  // delete or free.
  real.FreeMibTable(table);
}

}  // namespace
}  // namespace vardel::tunnel::testing
