// The shared run sequence over the real Windows platform, with the
// recording system tables, a fake netsh, an adapter double and a fake
// session: the order of the undoing, the error texts, cancellation at each
// blocking step, and nothing left in any table after any way out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <thread>

#include "driver/download.h"
#include "tests/support/zip_writer.h"
#include "tests/windows/tunnel/fixture.h"
#include "tests/windows/tunnel/outside_lines.h"
#include "windows/tunnel/machine_lock_windows.h"
#include "windows/tunnel/platform_windows.h"
#include "windows/tunnel/session_windows.h"
#include "tests/windows/support/folder_double.h"
#include "windows/tunnel/test_hooks_windows.h"

namespace vardel::tunnel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

constexpr const char* kDiagnostics = "CONNECT attempts=1 ok=1";


enum class ProbeMode { Ok, BlockUntilClosed };

class Session final : public run::Session {
 public:
  Session(ProbeMode probe, std::function<void()> onAttach, FailureSignalPtr failures)
      : probe_(probe), onAttach_(std::move(onAttach)), failures_(std::move(failures)) {}
  // The signal the run made the session with.
  FailureSignal& failures() { return *failures_; }
  std::string Address() const override { return "200:db8::5"; }
  Status Probe() override {
    if (probe_ == ProbeMode::BlockUntilClosed) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_; });
      return fail("прокси недоступен: context canceled");
    }
    return {};
  }
  Status AttachDevice(std::unique_ptr<PacketDevice> device) override {
    device_ = std::move(device);
    if (onAttach_) onAttach_();
    return {};
  }
  std::string Diagnostics() const override { return kDiagnostics; }
  void RetryPeers() override { ++retries; }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    RecordingSystem::get().note("session.Close");
  }

  std::atomic<int> retries{0};

 private:
  ProbeMode probe_;
  std::function<void()> onAttach_;
  FailureSignalPtr failures_;
  std::unique_ptr<PacketDevice> device_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class RunWindows : public Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    rec.addInterface(kPhysicalLuid, kPhysicalIndex);
    rec.addRoute(physicalDefault("192.0.2.1"));
    rec.addRoute(physicalDefault("2001:db8::1"));
    const std::string archive = vardel::testing::makeZip({{"wintun/LICENSE.txt", "licence"}, {"wintun/bin/amd64/wintun.dll", "MZ double"}});
    options.driver.builtIn = archive;
    options.driver.digest = vardel::driver::sha256Hex(archive);
    options.driver.folders = &vardel::testing::FolderDouble::get().calls();  // Wine keeps no folder security
    options.driverRoot = (root / "data").string();
    options.openDevice = [this](const std::string& library, std::string_view digest) -> Result<std::shared_ptr<run::Device>> {
      openedWith = {library, std::string(digest)};
      if (openFails) return fail("Wintun: адаптер не создан");
      ++opened;
      // A new adapter after a drop: its interface comes back with it.
      if (!rec.interfaceRow(kAdapterLuid, kFamilyV4)) rec.addInterface(kAdapterLuid, kAdapterIndex);
      adapter = std::make_shared<RecordingAdapter>(kAdapterLuid);
      return std::shared_ptr<run::Device>(adapter);
    };
    config.seed = std::string(64, 'a');
    config.profile = *profile::New("test", "200:db8::1", "1080", "tcp://192.0.2.10:7001 tls://[2001:db8::10]:7002");
    config.refreshEvery = std::chrono::seconds(10);
    config.reportEvery = std::chrono::milliseconds(100);
    config.newSession = [this](const std::string& settings,
                               FailureSignalPtr failures) -> Result<std::shared_ptr<run::Session>> {
      this->settings = settings;
      session = std::make_shared<Session>(probe, onAttach, std::move(failures));
      return std::shared_ptr<run::Session>(session);
    };
  }

  // Runs until `stopWhen` says so for a report (then cancels), or to the end.
  Status run(std::function<bool(const run::StatusReport&)> stopWhen = nullptr) {
    WindowsPlatform platform(system, options);
    auto result = run::Run(ctx, platform,
                           [&](const run::StatusReport& r) {
                             reports.push_back(r);
                             if (noteReports) rec.note("report " + r.Text);
                             if (stopWhen && stopWhen(r)) ctx->cancel();
                           },
                           config);
    return result;
  }

  void connectsThenUndoesEverything();

  // Nothing of the run is left on the machine.
  void expectEverythingUndone() {
    std::vector<std::string> left;
    for (const auto& r : rec.routes()) left.push_back(text(r));
    EXPECT_EQ(left, machineRoutes);
    EXPECT_TRUE(rec.filters().empty());
    EXPECT_TRUE(rec.subLayers().empty());
    EXPECT_EQ(rec.openEngines(), 0);
    EXPECT_TRUE(rec.addresses().empty());
    EXPECT_TRUE(rec.registrations().empty());
  }

  // The calls from the first of `from` on (up to the first `to` after it,
  // left out), without the row initialisations.
  std::vector<std::string> callsFrom(const std::string& from, const std::string& to = {}) {
    std::vector<std::string> out;
    bool on = false;
    for (const auto& c : rec.calls()) {
      if (on && !to.empty() && c == to) break;
      on = on || c == from;
      if (on && c != "InitializeIpForwardEntry") out.push_back(c);
    }
    return out;
  }

  // The same calls one after the other as one entry: "FwpmFilterAdd0 x4".
  static std::vector<std::string> runs(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    int count = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      ++count;
      if (i + 1 < calls.size() && calls[i + 1] == calls[i]) continue;
      out.push_back(count == 1 ? calls[i] : calls[i] + " x" + std::to_string(count));
      count = 0;
    }
    return out;
  }

  // The peers' permits of the block outside the tunnel for the profile's
  // two peers.
  static std::vector<std::string> peerPermits() {
    const std::string app = "app-id=" + ownAppId();
    return {"connect-v4 12 permit " + app + " remote-address=192.0.2.10 remote-port=7001 protocol=6",
            "connect-v6 12 permit " + app + " remote-address=2001:db8::10 remote-port=7002 protocol=6"};
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.Text);
    return out;
  }

  // The machine's own routes, which a run leaves as it found them.
  std::vector<std::string> machineRoutes{"0.0.0.0/0 via 192.0.2.1 if " + std::to_string(kPhysicalLuid),
                                         "::/0 via 2001:db8::1 if " + std::to_string(kPhysicalLuid)};
  ContextPtr ctx = Context::make();
  WindowsPlatform::Options options;
  run::Config config;
  ProbeMode probe = ProbeMode::Ok;
  std::function<void()> onAttach;
  bool openFails = false;
  std::shared_ptr<RecordingAdapter> adapter;
  std::shared_ptr<Session> session;
  std::pair<std::string, std::string> openedWith;
  std::string settings;
  std::vector<run::StatusReport> reports;
  int opened = 0;            // adapters opened
  bool noteReports = false;  // each report's text goes into the call log as "report <text>"
};

// The whole sequence, in each mode of the route table: writes that restart
// a route's lifetime, and writes that do not (the renewal then reads the
// route back and makes it again when it runs short).
TEST_F(RunWindows, ConnectsThenUndoesEverythingInReverseOrder) { connectsThenUndoesEverything(); }
TEST_F(RunWindows, ConnectsThenUndoesEverythingWhenRouteWritesKeepTheirLifetimes) {
  rec.writesRestartLifetimes = false;
  connectsThenUndoesEverything();
}

void RunWindows::connectsThenUndoesEverything() {
  // The block outside the tunnel as each report finds it.
  std::map<std::string, std::vector<std::string>> outside;
  auto result = run([&](const run::StatusReport& r) {
    outside[r.Text] = describe(outsideOnly(rec.filters()));
    return r.Connected;
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(outside["Подключение к Yggdrasil…"], ::testing::IsEmpty()) << "not before the peers are known";
  const auto blocked = joined({loopback(), peerPermits(), linkServices(), lan(), block()});
  EXPECT_THAT(outside["Проверка прокси…"], ElementsAreArray(blocked)) << "no adapter yet";
  // The adapter is made and let through while the probe runs: nothing is
  // routed into it before "Подключено".
  EXPECT_THAT(outside["Настройка виртуального адаптера…"],
              ElementsAreArray(joined({blocked, adapterPermit(kAdapterLuid)})));
  EXPECT_THAT(outside["Подключено"], ElementsAreArray(joined({blocked, adapterPermit(kAdapterLuid)})));
  const auto t = texts();
  ASSERT_GE(t.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(t.end() - 4, t.end()),
              ElementsAre("Подключение к Yggdrasil…", "Проверка прокси…", "Настройка виртуального адаптера…",
                          "Подключено"));
  EXPECT_EQ(reports.back().Diagnostics, std::string("Встроенный адрес: 200:db8::5\n") + kDiagnostics);
  EXPECT_THAT(openedWith.first, ::testing::EndsWith("wintun.dll"));
  EXPECT_EQ(openedWith.second, vardel::driver::sha256Hex("MZ double")) << "the verified library's digest reaches the adapter";
  EXPECT_EQ(settings.find("certificates"), std::string::npos);
  EXPECT_NE(settings.find("tcp://192.0.2.10:7001"), std::string::npos);
  EXPECT_THAT(netsh.runs(), ::testing::SizeIs(2));
  // Everything but the peers is blocked from the bypasses on, DNS too; the
  // adapter passes once configured; the connecting DNS block's session
  // closes only once the adapter's DNS block is in, before the routes.
  std::vector<std::string> connecting;
  for (const auto& c : rec.calls()) {
    if (c == "DeleteIpForwardEntry2") break;
    if (c.starts_with("Fwpm") || c == "CreateIpForwardEntry2" || c == "CreateUnicastIpAddressEntry") {
      connecting.push_back(c);
    }
  }
  EXPECT_THAT(runs(connecting),
              ElementsAre("CreateIpForwardEntry2 x2",  // the bypasses
                          "FwpmGetAppIdFromFileName0", "FwpmEngineOpen0", "FwpmSubLayerAdd0",
                          "FwpmFilterAdd0 x22", "FwpmFreeMemory0",  // the block outside the tunnel
                          "FwpmEngineOpen0", "FwpmSubLayerAdd0", "FwpmFilterAdd0 x4",  // DNS on every interface
                          "CreateUnicastIpAddressEntry x2",
                          "FwpmFilterAdd0 x4",  // the adapter's permit, into the first session
                          "FwpmEngineOpen0", "FwpmSubLayerAdd0", "FwpmFilterAdd0 x4",  // DNS but on the adapter
                          "FwpmEngineClose0",  // the first DNS block goes
                          "CreateIpForwardEntry2 x4"));
  // The cancel closes the session at once, from the closer's thread, so
  // its place among the undoing is not fixed.
  const auto all = rec.calls();
  EXPECT_EQ(std::count(all.begin(), all.end(), "session.Close"), 1);
  auto undoing = callsFrom("DeleteIpForwardEntry2");
  std::erase(undoing, "session.Close");
  EXPECT_THAT(undoing, ElementsAre("DeleteIpForwardEntry2", "DeleteIpForwardEntry2", "DeleteIpForwardEntry2",
                                   "DeleteIpForwardEntry2",  // the four halves
                                   "FwpmEngineClose0",       // DNS but on the adapter
                                   "FwpmFilterDeleteById0", "FwpmFilterDeleteById0", "FwpmFilterDeleteById0",
                                   "FwpmFilterDeleteById0",  // the adapter's permit
                                   "adapter.Close",
                                   "CancelMibChangeNotify2", "CancelMibChangeNotify2",  // the network watch
                                   "FwpmEngineClose0",  // the block outside the tunnel, once nothing else is left
                                   "DeleteIpForwardEntry2", "DeleteIpForwardEntry2",  // the two peers' bypasses
                                   "DnsFlushResolverCache"));
  expectEverythingUndone();
}

// A machine with IPv6 switched off (DisabledComponents=0xFF): no IPv6 row
// on any interface, no IPv6 route, netsh refusing its ipv6 commands. The
// run connects over IPv4 with one note, the DNS filters of both families in
// place, and undoes everything.
TEST_F(RunWindows, ConnectsOverIPv4WhenIPv6IsSwitchedOff) {
  rec.switchOffIPv6();
  const RouteRow v6Default = physicalDefault("2001:db8::1");
  ASSERT_EQ(system.ip.DeleteIpForwardEntry2(&v6Default), 0u);
  machineRoutes.pop_back();
  netsh.mode("noipv6");
  std::mutex notesMu;
  std::vector<std::string> notes;
  options.note = [&](const std::string& note) {
    std::lock_guard lock(notesMu);
    notes.push_back(note);
  };
  std::vector<std::string> connectedRoutes;
  std::size_t connectedFilters = 0;
  std::vector<std::string> connectedOutside;
  auto result = run([&](const run::StatusReport& r) {
    if (!r.Connected) return false;
    for (const auto& route : rec.routes()) connectedRoutes.push_back(text(route));
    for (const auto& f : rec.filters()) connectedFilters += f.name == "Vardel DNS";
    connectedOutside = describe(outsideOnly(rec.filters()));
    return true;
  });
  ASSERT_TRUE(result) << result.error().message();
  const std::string adapter = " if " + std::to_string(kAdapterLuid);
  EXPECT_THAT(connectedRoutes, ::testing::IsSupersetOf({"0.0.0.0/1 via 0.0.0.0" + adapter,
                                                         "128.0.0.0/1 via 0.0.0.0" + adapter}));
  for (const auto& route : connectedRoutes) EXPECT_EQ(route.find(':'), std::string::npos) << route;
  EXPECT_EQ(connectedFilters, 4u) << "IPv6 DNS filters too: nothing may leak if IPv6 comes back";
  EXPECT_THAT(connectedOutside,
              ElementsAreArray(joined({loopback(), {peerPermits()[0]}, linkServices(), lan(), block(),
                                       adapterPermit(kAdapterLuid)})))
      << "the whole block, IPv6 included; the IPv6 peer, with no route, left out";
  ASSERT_EQ(rec.addresses().size(), 0u) << "gone with the adapter";
  const auto calls = rec.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateUnicastIpAddressEntry"), 1);
  EXPECT_THAT(netsh.runs(), ElementsAre(::testing::HasSubstr("interface ipv4 ")));
  {
    std::lock_guard lock(notesMu);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "IPv6 выключен в системе: адаптер работает только по IPv4"), 1);
  }
  expectEverythingUndone();
}

TEST_F(RunWindows, ARouteChangeWhileConnectedMovesTheBypassAndRetriesThePeers) {
  constexpr std::uint64_t kCableLuid = 0x0006000000000003;
  config.settleFor = std::chrono::milliseconds(20);
  config.settleLimit = std::chrono::milliseconds(200);
  rec.addInterface(kCableLuid, 4);
  RouteRow cable = physicalDefault("198.51.100.1");
  cable.InterfaceLuid = kCableLuid;
  cable.InterfaceIndex = 4;
  cable.Metric = 5;
  const std::string moved = "192.0.2.10/32 via 198.51.100.1 if " + std::to_string(kCableLuid);
  auto onCable = [&] {
    const auto routes = rec.routes();
    return std::any_of(routes.begin(), routes.end(), [&](const RouteRow& r) { return text(r) == moved; });
  };
  int connected = 0;
  bool done = false;
  // Once connected, the cable comes with a better default route and the
  // system says so; reports come every 100 ms, 100 of them at most.
  auto result = run([&](const run::StatusReport& r) {
    if (!r.Connected) return false;
    if (connected++ == 0) {
      rec.addRoute(cable);
      rec.fireRouteChange(cable);
    }
    done = onCable() && session->retries > 0;
    return done || connected > 100;
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(done) << "the IPv4 peer's bypass on the cable, and the peers retried";
  std::vector<std::string> left;
  for (const auto& r : rec.routes()) left.push_back(text(r));
  EXPECT_THAT(left, ::testing::Not(::testing::Contains(moved))) << "the moved route goes at the end too";
  ASSERT_EQ(system.ip.DeleteIpForwardEntry2(&cable), 0u);
  expectEverythingUndone();
}

TEST_F(RunWindows, AFailedFullTunnelRouteIsReportedWithDiagnosticsAndUndone) {
  // Creates 1 and 2 are the bypasses; the third full-tunnel route is the fifth.
  rec.failCall("CreateIpForwardEntry2", 5, 5);
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "CreateIpForwardEntry2: " + systemError(5).message() + "\n\n" + kDiagnostics);
  EXPECT_TRUE(errorCode(result.error(), 5));
  EXPECT_THAT(callsFrom("DeleteIpForwardEntry2"),
              ElementsAre("DeleteIpForwardEntry2", "DeleteIpForwardEntry2", "FwpmEngineClose0", "FwpmFilterDeleteById0",
                          "FwpmFilterDeleteById0", "FwpmFilterDeleteById0", "FwpmFilterDeleteById0", "adapter.Close",
                          "session.Close", "CancelMibChangeNotify2", "CancelMibChangeNotify2", "FwpmEngineClose0",
                          "DeleteIpForwardEntry2", "DeleteIpForwardEntry2", "DnsFlushResolverCache"));
  expectEverythingUndone();
}

// Any of the filters failing before the first "Подключено" (the block
// outside the tunnel, either DNS block, the adapter's permit): its error,
// the diagnostics once the session runs, and nothing left, the other
// filters included.
TEST_F(RunWindows, AFailedFilterIsReportedAndUndone) {
  struct Case {
    const char* name;
    const char* function;
    int nth;  // the failing call
    std::string prefix;
    std::string diagnostics;
  } cases[] = {
      {"outside the tunnel", "FwpmEngineOpen0", 1, "блокировка вне туннеля: ", ""},
      {"DNS while connecting", "FwpmEngineOpen0", 2, "WFP DNS: ", ""},
      {"DNS for the adapter", "FwpmEngineOpen0", 3, "WFP DNS: ", std::string("\n\n") + kDiagnostics},
      // 22 filters of the block, 4 of the connecting DNS block, then the permit's.
      {"the adapter's permit", "FwpmFilterAdd0", 28, "разрешение для адаптера: ", std::string("\n\n") + kDiagnostics},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ctx = Context::make();
    reports.clear();
    rec.failCall(c.function, c.nth, 5);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.prefix + systemError(5).message() + c.diagnostics);
    const auto t = texts();
    EXPECT_EQ(std::count(t.begin(), t.end(), "Подключено"), 0);
    expectEverythingUndone();
  }
}

TEST_F(RunWindows, CancellingDuringTheProbeClosesTheSessionAtOnce) {
  probe = ProbeMode::BlockUntilClosed;
  auto result = run([](const run::StatusReport& r) { return r.Text == "Проверка прокси…"; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "прокси недоступен: context canceled") << "no diagnostics after a cancel";
  EXPECT_EQ(adapter, nullptr);
  EXPECT_EQ(rec.flushes(), 1);
  expectEverythingUndone();
}

TEST_F(RunWindows, CancellingDuringNetshKillsIt) {
  netsh.mode("hang");
  std::thread canceller([&] {
    for (int i = 0; i < 500 && netsh.runs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx->cancel();
  });
  auto result = run();
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), StartsWith("настройка DNS: "));
  EXPECT_EQ(result.error().message().find(kDiagnostics), std::string::npos);
  EXPECT_EQ(netsh.runs().size(), 1u);
  expectEverythingUndone();
}

// After "Подключено", a failure of the refresher, the adapter (even before
// the wait loop) or the session does not end the run: the attempt's own
// changes go (routes, DNS filter, the adapter's permit, adapter, session),
// the block outside the tunnel and the bypasses stay through the wait, and
// a new session and adapter connect again without the user.
TEST_F(RunWindows, ADropAfterConnectingReconnectsBehindTheBlock) {
  const std::string adapterDown = "Wintun: чтение: устройство отключено";
  const std::string nodeDown = "узел Yggdrasil остановлен";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    int connectedBefore;  // "Подключено" reports before the drop; 0: any number
  } cases[] = {
      {"the refresher",
       [&] {
         config.refreshEvery = std::chrono::milliseconds(50);
         // The first renewal's create answers "exists"; then its write fails.
         rec.failCall("SetIpForwardEntry2", 1, 5);
       },
       "SetIpForwardEntry2: " + systemError(5).message(), 0},
      {"the adapter, before the wait loop",
       [&] {
         onAttach = [&] {
           if (opened == 1) adapter->failures().report(Error(adapterDown));
         };
       },
       adapterDown, 1},
      {"the session",
       [&] {
         onAttach = [&] {
           if (opened == 1) session->failures().report(Error(nodeDown));
         };
       },
       nodeDown, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ctx = Context::make();
    reports.clear();
    opened = 0;
    onAttach = nullptr;
    noteReports = true;
    config.reconnectDelays = {std::chrono::milliseconds(20)};
    c.arrange();
    std::vector<std::string> waiting, waitingRoutes, again;
    std::size_t waitingDnsFilters = 1;
    int connected = 0;
    auto result = run([&](const run::StatusReport& r) {
      if (r.Reconnecting) {
        waiting = describe(outsideOnly(rec.filters()));
        waitingDnsFilters = rec.filters().size() - outsideOnly(rec.filters()).size();
        for (const auto& route : rec.routes()) waitingRoutes.push_back(text(route));
      }
      if (!r.Connected || ++connected < 2 || opened < 2) return false;
      again = describe(outsideOnly(rec.filters()));
      return true;
    });
    ASSERT_TRUE(result) << result.error().message();
    const auto t = texts();
    ASSERT_EQ(std::count(t.begin(), t.end(), "Переподключение…"), 1);
    const auto drop = std::find(t.begin(), t.end(), "Переподключение…");
    EXPECT_TRUE(reports[drop - t.begin()].Reconnecting);
    EXPECT_FALSE(reports[drop - t.begin()].Connected);
    EXPECT_EQ(reports[drop - t.begin()].Diagnostics, c.error + "\n\n" + kDiagnostics);
    if (c.connectedBefore) {
      EXPECT_EQ(std::count(t.begin(), drop, "Подключено"), c.connectedBefore) << "the failure seen at once";
    }
    EXPECT_EQ(opened, 2);
    // While waiting: the block as while connecting, DNS blocked by it alone,
    // the peers' bypasses and nothing into an adapter.
    EXPECT_THAT(waiting, ElementsAreArray(joined({loopback(), peerPermits(), linkServices(), lan(), block()})));
    EXPECT_EQ(waitingDnsFilters, 0u);
    EXPECT_EQ(waitingRoutes.size(), machineRoutes.size() + 2) << ::testing::PrintToString(waitingRoutes);
    EXPECT_THAT(again, ElementsAreArray(joined({loopback(), peerPermits(), linkServices(), lan(), block(),
                                                adapterPermit(kAdapterLuid)})));
    // The drop undoes the attempt's changes in reverse order, the reconnect
    // makes them again; the block itself is made once.
    const auto all = rec.calls();
    const auto dropAt = std::find(all.begin(), all.end(), "report Переподключение…");
    ASSERT_NE(dropAt, all.end());
    auto before = std::find(std::make_reverse_iterator(dropAt), all.rend(), "report Подключено").base();
    auto after = std::find(dropAt, all.end(), "report Подключено");
    const auto machine = [](auto from, auto to) {
      std::vector<std::string> out;
      for (; from != to; ++from) {
        const std::string& c = *from;
        if (c.starts_with("Fwpm") || c.ends_with(".Close") || c == "DeleteIpForwardEntry2" ||
            c == "CreateUnicastIpAddressEntry" || c == "CancelMibChangeNotify2") {
          out.push_back(c);
        }
      }
      return runs(out);
    };
    EXPECT_THAT(machine(before, dropAt),
                ElementsAre("DeleteIpForwardEntry2 x4", "FwpmEngineClose0", "FwpmFilterDeleteById0 x4",
                            "adapter.Close", "session.Close"));
    EXPECT_THAT(machine(dropAt, after),
                ElementsAre("CreateUnicastIpAddressEntry x2", "FwpmFilterAdd0 x4", "FwpmEngineOpen0",
                            "FwpmSubLayerAdd0", "FwpmFilterAdd0 x4"));
    EXPECT_EQ(std::count(all.begin(), all.end(), "FwpmGetAppIdFromFileName0"), 1);
    expectEverythingUndone();
  }
}

// The user's disconnect while the run waits to reconnect ends it at once,
// whatever the wait, and lifts everything.
TEST_F(RunWindows, CancellingWhileWaitingToReconnectEndsAtOnce) {
  config.reconnectDelays = {std::chrono::hours(1)};
  noteReports = true;
  onAttach = [this] { adapter->failures().report(Error("Wintun: чтение: устройство отключено")); };
  auto result = run([](const run::StatusReport& r) { return r.Reconnecting; });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(texts().back(), "Переподключение…");
  EXPECT_EQ(opened, 1);
  EXPECT_THAT(runs(callsFrom("report Переподключение…")),
              ElementsAre("report Переподключение…", "CancelMibChangeNotify2 x2", "FwpmEngineClose0",
                          "DeleteIpForwardEntry2 x2", "DnsFlushResolverCache"));
  expectEverythingUndone();
}

TEST_F(RunWindows, AnAdapterThatCannotBeOpenedChangesNothingElse) {
  openFails = true;
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), std::string("Wintun: адаптер не создан\n\n") + kDiagnostics);
  EXPECT_TRUE(netsh.runs().empty());
  expectEverythingUndone();
}

TEST_F(RunWindows, TheEntryOfTheDesktopProgramRunsTheSameSequence) {
  auto& hooks = testHooks();
  hooks.driver = options.driver;
  hooks.driverRoot = options.driverRoot;
  hooks.system = &system;
  hooks.openDevice = options.openDevice;
  hooks.sessions = config.newSession;
  std::vector<std::string> connected;
  auto result = tunnel::Run(ctx, config.seed,
                            [&](const run::StatusReport& r) {
                              if (!r.Connected) return;
                              connected = describe(outsideOnly(rec.filters()));
                              ctx->cancel();
                            },
                            config.profile, /*allowLan=*/false);
  hooks = {};
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_NE(adapter, nullptr);
  EXPECT_THAT(connected, ElementsAreArray(joined({loopback(), peerPermits(), linkServices(), block(),
                                                  adapterPermit(kAdapterLuid)})))
      << "the store's switch reaches the block: no local network";
  expectEverythingUndone();
}

// A run holds the machine: a second one (from any thread, process or logon
// session) fails at once, before a report or a change; once the first has
// ended, a new one connects.
TEST_F(RunWindows, ASecondRunWhileOneIsUnderWayFailsAtOnce) {
  auto& hooks = testHooks();
  hooks.driver = options.driver;
  hooks.driverRoot = options.driverRoot;
  hooks.system = &system;
  int opened = 0;
  hooks.openDevice = [&](const std::string& library, std::string_view digest) {
    ++opened;
    return options.openDevice(library, digest);
  };
  hooks.sessions = config.newSession;
  std::atomic<bool> connected{false};
  Status first;
  std::thread firstRun([&] {
    first = tunnel::Run(ctx, config.seed, [&](const run::StatusReport& r) { connected = connected || r.Connected; },
                        config.profile, config.allowLan);
  });
  struct Stop {
    ~Stop() {
      ctx->cancel();
      if (thread.joinable()) thread.join();
      testHooks() = {};
    }
    ContextPtr ctx;
    std::thread& thread;
  } stop{ctx, firstRun};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!connected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(connected);

  std::vector<run::StatusReport> secondReports;
  auto second = tunnel::Run(Context::make(), config.seed,
                            [&](const run::StatusReport& r) { secondReports.push_back(r); }, config.profile,
                            config.allowLan);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kAlreadyConnected);
  EXPECT_TRUE(secondReports.empty());
  EXPECT_EQ(opened, 1);

  ctx->cancel();
  firstRun.join();
  ASSERT_TRUE(first) << first.error().message();
  rec.addInterface(kAdapterLuid, kAdapterIndex);  // went with the first adapter
  auto again = Context::make();
  auto third = tunnel::Run(again, config.seed, [&](const run::StatusReport& r) { if (r.Connected) again->cancel(); },
                           config.profile, config.allowLan);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(opened, 2);
  expectEverythingUndone();
}

// The adapter of the product (the Wintun device) over our wintun.dll
// double, provisioned by the driver step from a built-in archive: the LUID
// the double hands out reaches the addresses, routes and filters.
TEST_F(RunWindows, RunsOverTheWintunDeviceOfTheDriverStep) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  const auto library = std::filesystem::path(std::wstring(self, n)).parent_path() / "wintun-double" / "wintun.dll";
  std::ifstream in(library, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty()) << library;
  const std::string archive =
      vardel::testing::makeZip({{"wintun/LICENSE.txt", "licence"}, {"wintun/bin/amd64/wintun.dll", bytes}});
  options.driver.builtIn = archive;
  options.driver.digest = vardel::driver::sha256Hex(archive);
  options.openDevice = nullptr;  // the product's
  // The double numbers its adapters (interface type 53, then a count).
  for (std::uint64_t i = 1; i <= 8; ++i) rec.addInterface((std::uint64_t{53} << 48) | (i << 24), 100 + static_cast<std::uint32_t>(i));

  auto result = run([](const run::StatusReport& r) { return r.Connected; });
  ASSERT_TRUE(result) << result.error().message();
  const auto calls = rec.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateUnicastIpAddressEntry"), 2);
  const auto addresses = rec.addresses();
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0].InterfaceLuid >> 48, 53u) << "the double's adapter";
  const auto runs = netsh.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find("name=10"), std::string::npos) << runs[0];
  std::vector<std::string> left;
  for (const auto& r : rec.routes()) left.push_back(text(r));
  EXPECT_EQ(left.size(), 2u) << "only the physical defaults";
  EXPECT_TRUE(rec.filters().empty());
  EXPECT_EQ(rec.openEngines(), 0);
}

}  // namespace
}  // namespace vardel::tunnel::testing
