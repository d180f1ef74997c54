// The run sequence against a platform and a session that record each call:
// the order of the steps, the status reports, the undoing on every way out,
// the error decoration, the session closer, the refresher and its reaction to
// network changes, the wait loop, the block outside the tunnel and its
// permits, and the reconnection after a drop.
#include "core/run/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <deque>
#include <filesystem>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/run/peers.h"
#include "tests/unit/run/fake_platform.h"

namespace vardel::run::testing {
namespace {

using namespace std::chrono_literals;
using Entries = std::vector<std::string>;

constexpr const char* kSeed = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kDiag = "CONNECT attempts=1 ok=1";

class RunTest : public ::testing::Test {
 protected:
  FakePlatform platform;
  ProbeMode probe = ProbeMode::Ok;
  std::deque<ProbeMode> nextProbes;  // mu; the probes of the next sessions before `probe`
  Config config;
  std::string settings;
  std::mutex mu;
  std::vector<StatusReport> reports;
  ContextPtr ctx = Context::make();
  std::shared_ptr<FakeSession> session;  // the latest one made
  Entries steps;                          // mu; "+name" as done, "-name" as undone

  void SetUp() override {
    platform.names["peer.test"] = {"192.0.2.1"};
    config.onStep = [this](std::string_view name, bool undone) {
      std::lock_guard lock(mu);
      steps.push_back((undone ? "-" : "+") + std::string(name));
    };
    config.seed = kSeed;
    config.profile = profile::Profile{"test", "200:db8::1", 1080, {"tcp://peer.test:7001"}};
    config.refreshEvery = 1h;
    config.reportEvery = 1h;
    config.newSession = [this](const std::string& text, FailureSignalPtr failures) -> Result<std::shared_ptr<Session>> {
      settings = text;
      platform.journal.add("newSession");
      if (auto f = platform.faults.find("newSession"); f != platform.faults.end()) return fail(f->second);
      std::lock_guard lock(mu);
      auto mode = probe;
      if (!nextProbes.empty()) {
        mode = nextProbes.front();
        nextProbes.pop_front();
      }
      session = std::make_shared<FakeSession>(platform.journal, mode, platform.faults, std::move(failures));
      return std::shared_ptr<Session>(session);
    };
  }

  Status run() {
    return run::Run(
        ctx, platform,
        [this](const StatusReport& r) {
          {
            std::lock_guard lock(mu);
            reports.push_back(r);
          }
          platform.journal.add("status " + r.Text);
        },
        config);
  }

  // Runs in the background until `entry` is journalled, then calls `then`.
  Status runUntil(const std::string& entry, const std::function<void()>& then, int times = 1) {
    auto result = std::async(std::launch::async, [this] { return run(); });
    EXPECT_TRUE(platform.journal.waitFor(entry, times)) << "never saw " << entry;
    then();
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    return result.get();
  }

  std::string message(const Status& s) { return s ? "<ok>" : s.error().message(); }

  // A fresh journal and one failing step: a journal name ("refresh#1"),
  // "probe" (the probe answers an error), "peers" (no usable address), or
  // "" for none. The adapter's steps fail while the probe still waits, so
  // that the failure has to end the probe.
  void breakAt(const std::string& fault) {
    platform.journal.clear();
    platform.faults = {};
    platform.names["peer.test"] = {"192.0.2.1"};
    probe = ProbeMode::Ok;
    reports.clear();
    steps.clear();
    ctx = Context::make();
    if (fault == "probe") {
      probe = ProbeMode::Fail;
    } else if (fault == "peers") {
      platform.names["peer.test"] = {"127.0.0.1", "::", "224.0.0.1", "200::1"};
    } else if (fault == "prepare") {
      platform.faults[fault] = "driver: broken";
    } else if (fault == "openDevice" || fault == "configureDevice" || fault == "permitDevice") {
      probe = ProbeMode::BlockUntilClosed;
      platform.faults[fault] = fault + ": broken";
    } else if (!fault.empty()) {
      platform.faults[fault] = fault + ": broken";
    }
  }

  // Connects, loses the session, connects again and is cancelled, reporting
  // every 5 ms meanwhile.
  void connectTwice() {
    config.reconnectDelays = {0ms};
    config.reportEvery = 5ms;
    auto result = std::async(std::launch::async, [this] { return run(); });
    ASSERT_TRUE(platform.journal.waitFor("status Подключено"));
    latestSession()->failures().report(Error("Yggdrasil: read: node stopped"));
    ASSERT_TRUE(platform.journal.waitFor("newSession", 2));
    const int connected = platform.journal.count("status Подключено");
    ASSERT_TRUE(platform.journal.waitFor("status Подключено", connected + 1));
    ctx->cancel();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
  }
  std::shared_ptr<FakeSession> latestSession() {
    std::lock_guard lock(mu);
    return session;
  }
  std::vector<StatusReport> reported() {
    std::lock_guard lock(mu);
    return reports;
  }
};

// What one attempt makes, from the session to "Подключено", and what its
// end undoes; the run's lasting pieces stay meanwhile. The probe runs on a
// thread of its own while the adapter is made: its entry is checked apart.
const Entries kAttempt = {"newSession", "openDevice", "configureDevice", "permitDevice", "attach",
                          "protectDNS", "installRoutes", "setDNS", "flushDNS", "status Подключено"};
const Entries kAttemptUndone = {"undo setDNS", "undo installRoutes", "undo protectDNS", "undo permitDevice",
                                "device.close", "session.close"};
const Entries kLastingUndone = {"undo watchNetwork", "undo blockOutside", "bypass.remove", "flushDNS"};

Entries join(std::initializer_list<Entries> parts) {
  Entries out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(RunTest, ConnectsInOrderAndUndoesInReverseWhenCancelled) {
  auto result = runUntil("status Подключено", [&] { ctx->cancel(); });
  EXPECT_TRUE(result) << message(result);

  // The session closer and the clean-up race to close the session (and with
  // it the device it holds), and the probe runs while the adapter is made:
  // those are checked apart.
  const std::set<std::string> racing = {"session.close", "device.close", "probe"};
  EXPECT_EQ(platform.journal.after("prepare", racing),
            (Entries{"prepare", "status Загрузка драйвера…", "status Подключение к Yggdrasil…", "resolve peer.test",
                     "bypass.add 192.0.2.1", "refresh", "blockOutside", "blockDNS", "watchNetwork", "newSession",
                     "status Проверка прокси…", "openDevice", "configureDevice", "permitDevice",
                     "status Настройка виртуального адаптера…", "attach", "protectDNS", "undo blockDNS", "installRoutes",
                     "setDNS", "flushDNS", "status Подключено", "undo setDNS", "undo installRoutes", "undo protectDNS",
                     "undo permitDevice", "undo watchNetwork", "undo blockOutside", "bypass.remove", "flushDNS"}));
  EXPECT_EQ(platform.journal.count("session.close"), 1);
  EXPECT_EQ(platform.journal.count("device.close"), 1);
  const auto probed = platform.journal.after("status Проверка прокси…");
  EXPECT_LT(std::find(probed.begin(), probed.end(), "probe"), std::find(probed.begin(), probed.end(), "attach"))
      << "the adapter is attached only once the probe has passed";

  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[0].Text, "Загрузка драйвера…");
  EXPECT_EQ(reports[2].Text, "Проверка прокси…");
  EXPECT_EQ(reports[2].Diagnostics, "Встроенный адрес: 200:db8::5\nПервое соединение может занять до 90 секунд.");
  EXPECT_FALSE(reports[2].Connected);
  EXPECT_EQ(reports[3].Diagnostics, "");
  EXPECT_EQ(reports[4].Text, "Подключено");
  EXPECT_TRUE(reports[4].Connected);
  EXPECT_EQ(reports[4].Diagnostics, std::string("Встроенный адрес: 200:db8::5\n") + kDiag);
}

TEST_F(RunTest, SessionSettingsCarryThePreparedPeers) {
  platform.names["peer.test"] = {"192.0.2.1", "2001:db8::7"};
  config.profile.Peers = {"tcp://peer.test:7001", "tls://peer.test:7002"};
  for (const std::string certificates : {"", "-----BEGIN CERTIFICATE-----\n..."}) {
    config.certificates = certificates;
    ctx = Context::make();
    auto result = runUntil("status Подключено", [&] { ctx->cancel(); },
                           certificates.empty() ? 1 : 2);
    ASSERT_TRUE(result) << message(result);
    const auto o = boost::json::parse(settings).as_object();
    EXPECT_EQ(o.at("host").as_string(), "200:db8::1");
    EXPECT_EQ(o.at("port").as_int64(), 1080);
    EXPECT_EQ(o.at("seed").as_string(), kSeed);
    EXPECT_EQ(boost::json::serialize(o.at("peers")),
              R"(["tcp://192.0.2.1:7001","tcp://[2001:db8::7]:7001","tls://192.0.2.1:7002?sni=peer.test",)"
              R"("tls://[2001:db8::7]:7002?sni=peer.test"])");
    EXPECT_EQ(o.contains("certificates"), !certificates.empty());
    EXPECT_EQ(o.size(), certificates.empty() ? 4u : 5u);
  }
}

TEST_F(RunTest, InvalidProfileTouchesNothing) {
  config.profile.Host = "2001:db8::1";
  auto result = run();
  EXPECT_EQ(message(result), "нужен IPv6 Yggdrasil из сети 200::/7");
  EXPECT_TRUE(platform.journal.entries().empty());
  EXPECT_TRUE(reports.empty());
}

// Each failing step: the error that comes back and what is undone after it.
TEST_F(RunTest, FailuresUndoWhatWasDone) {
  struct Case {
    std::string fault;      // journal entry that fails ("probe": the probe answers an error)
    std::string from;       // journal entry where the expected tail starts
    std::string error;      // message, with the diagnostics when decorated
    Entries tail;
  } cases[] = {
      {"prepare", "prepare", "driver: broken", {"prepare", "status Загрузка драйвера…"}},
      {"peers", "status Подключение к Yggdrasil…", std::string(kNoUsablePeer),
       {"status Подключение к Yggdrasil…", "resolve peer.test", "flushDNS"}},
      {"refresh#1", "refresh", "refresh#1: broken", {"refresh", "bypass.remove", "flushDNS"}},
      {"blockOutside", "blockOutside", "blockOutside: broken", {"blockOutside", "bypass.remove", "flushDNS"}},
      {"blockDNS", "blockDNS", "blockDNS: broken", {"blockDNS", "undo blockOutside", "bypass.remove", "flushDNS"}},
      {"watchNetwork", "watchNetwork", "watchNetwork: broken",
       {"watchNetwork", "undo blockDNS", "undo blockOutside", "bypass.remove", "flushDNS"}},
      {"newSession", "newSession", "newSession: broken",
       {"newSession", "undo watchNetwork", "undo blockDNS", "undo blockOutside", "bypass.remove", "flushDNS"}},
      // The adapter made while the probe ran is undone with the session.
      {"probe", "status Проверка прокси…", std::string("прокси недоступен: probe HTTP 502\n\n") + kDiag,
       {"status Проверка прокси…", "openDevice", "configureDevice", "permitDevice", "undo permitDevice",
        "device.close", "session.close", "undo watchNetwork", "undo blockDNS", "undo blockOutside", "bypass.remove",
        "flushDNS"}},
      // The adapter's failure ends the waiting probe by closing the session;
      // the adapter's error is the one that counts.
      {"openDevice", "openDevice", std::string("openDevice: broken\n\n") + kDiag,
       {"openDevice", "session.close", "undo watchNetwork", "undo blockDNS", "undo blockOutside", "bypass.remove",
        "flushDNS"}},
      {"configureDevice", "configureDevice", std::string("configureDevice: broken\n\n") + kDiag,
       {"configureDevice", "session.close", "device.close", "undo watchNetwork", "undo blockDNS", "undo blockOutside",
        "bypass.remove", "flushDNS"}},
      {"permitDevice", "permitDevice", std::string("permitDevice: broken\n\n") + kDiag,
       {"permitDevice", "session.close", "device.close", "undo watchNetwork", "undo blockDNS", "undo blockOutside",
        "bypass.remove", "flushDNS"}},
      // The session refuses the adapter and closes it itself.
      {"attach", "attach", std::string("attach: broken\n\n") + kDiag,
       {"attach", "device.close", "undo permitDevice", "session.close", "undo watchNetwork", "undo blockDNS",
        "undo blockOutside", "bypass.remove", "flushDNS"}},
      // The early block stays until the way out: no moment without one.
      {"protectDNS", "protectDNS", std::string("protectDNS: broken\n\n") + kDiag,
       {"protectDNS", "undo permitDevice", "device.close", "session.close", "undo watchNetwork", "undo blockDNS",
        "undo blockOutside", "bypass.remove", "flushDNS"}},
      {"installRoutes", "installRoutes", std::string("installRoutes: broken\n\n") + kDiag,
       {"installRoutes", "undo protectDNS", "undo permitDevice", "device.close", "session.close",
        "undo watchNetwork", "undo blockOutside", "bypass.remove", "flushDNS"}},
      {"setDNS", "setDNS", std::string("setDNS: broken\n\n") + kDiag,
       {"setDNS", "undo installRoutes", "undo protectDNS", "undo permitDevice", "device.close", "session.close",
        "undo watchNetwork", "undo blockOutside", "bypass.remove", "flushDNS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    breakAt(c.fault);
    auto result = run();
    EXPECT_EQ(message(result), c.error);
    EXPECT_EQ(platform.journal.after(c.from, {"probe"}), c.tail) << "the probe's own thread is checked apart";
    EXPECT_EQ(platform.journal.count("probe"), platform.journal.count("session.close")) << "one probe per session";
    for (const std::string made : {"blockDNS", "blockOutside", "permitDevice"}) {
      EXPECT_EQ(platform.journal.count("undo " + made), c.fault == made ? 0 : platform.journal.count(made))
          << made << " undone once, whenever it was made";
    }
    EXPECT_LE(platform.journal.count("newSession"), 1) << "no second attempt before the first Подключено";
    EXPECT_FALSE(platform.changeNetwork()) << "the network watch outlived the run";
    for (const auto& r : reports) EXPECT_FALSE(r.Connected);
  }
}

TEST_F(RunTest, CancelDuringProbeClosesTheSessionAndSkipsTheDiagnostics) {
  probe = ProbeMode::BlockUntilClosed;
  // Once the adapter made meanwhile is let through, only the probe is left.
  auto result = runUntil("permitDevice", [&] { ctx->cancel(); });
  EXPECT_EQ(message(result), "прокси недоступен: context canceled");
  EXPECT_EQ(platform.journal.after("newSession", {"probe"}),
            (Entries{"newSession", "status Проверка прокси…", "openDevice", "configureDevice", "permitDevice",
                     "session.close", "undo permitDevice", "device.close", "undo watchNetwork", "undo blockDNS",
                     "undo blockOutside", "bypass.remove", "flushDNS"}));
}

// Once connected, each kind of failure makes the session and the adapter
// again while the block, the bypass routes and the network watch stay; the
// reason shows under "Переподключение…", and the user's cancel then undoes
// everything.
TEST_F(RunTest, AfterConnectingAFailureReconnectsUnderTheBlock) {
  struct Case {
    std::string name;
    std::function<void()> breakIt;
    std::string error;
  } cases[] = {
      {"device", [&] { platform.device->failures().report(Error("TUN read: gone")); },
       std::string("TUN read: gone\n\n") + kDiag},
      // The overlay node stopped giving packets: a new session rather than
      // "Подключено" over a dead tunnel.
      {"session", [&] { latestSession()->failures().report(Error("Yggdrasil: read: node stopped")); },
       std::string("Yggdrasil: read: node stopped\n\n") + kDiag},
      {"refresher", [&] { platform.faults["refresh#3"] = "rtnl_route_add: Network is unreachable"; },
       std::string("rtnl_route_add: Network is unreachable\n\n") + kDiag},
      {"reroute",
       [&] {
         platform.faults["reroute#1"] = "rtnl_route_add: Operation not permitted";
         platform.changeNetwork();
       },
       std::string("rtnl_route_add: Operation not permitted\n\n") + kDiag},
  };
  config.reconnectDelays = {0ms};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.journal.clear();
    platform.faults = {};
    reports.clear();
    ctx = Context::make();
    config.refreshEvery = 20ms;
    auto result = std::async(std::launch::async, [this] { return run(); });
    ASSERT_TRUE(platform.journal.waitFor("status Подключено"));
    c.breakIt();
    ASSERT_TRUE(platform.journal.waitFor("status Подключено", 2)) << "never connected again";
    // The refresher goes on after its own failure too: the routes are still
    // renewed for the new session.
    EXPECT_TRUE(platform.journal.waitFor("refresh", platform.journal.count("refresh") + 2));
    ctx->cancel();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());

    // The session closer races the clean-up at the cancel (see the first test).
    const auto tail = platform.journal.after("status Подключено", {"refresh", "reroute", "retryPeers", "probe"});
    const Entries expected = join({{"status Подключено"}, kAttemptUndone, {"status Переподключение…"}, kAttempt});
    ASSERT_GE(tail.size(), expected.size());
    EXPECT_EQ(Entries(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    auto last = platform.journal.after("status Подключено", {"refresh", "reroute", "retryPeers", "session.close",
                                                              "device.close", "probe"});
    ASSERT_GE(last.size(), 8u);
    EXPECT_EQ(Entries(last.end() - 8, last.end()),
              join({{"undo setDNS", "undo installRoutes", "undo protectDNS", "undo permitDevice"}, kLastingUndone}));
    for (const std::string once : {"blockOutside", "bypass.remove", "watchNetwork", "blockDNS", "undo blockDNS"}) {
      EXPECT_EQ(platform.journal.count(once), 1) << once;
    }

    const auto seen = reported();
    auto dropped = std::find_if(seen.begin(), seen.end(), [](const auto& r) { return r.Reconnecting; });
    ASSERT_NE(dropped, seen.end());
    EXPECT_EQ(dropped->Text, "Переподключение…");
    EXPECT_FALSE(dropped->Connected);
    EXPECT_EQ(dropped->Diagnostics, c.error);
    // No step of the connection is shown again: the state stays
    // "Переподключение…" until "Подключено".
    ASSERT_NE(dropped + 1, seen.end());
    EXPECT_EQ((dropped + 1)->Text, "Подключено");
    EXPECT_TRUE((dropped + 1)->Connected);
    EXPECT_FALSE((dropped + 1)->Reconnecting);
  }
}

// A node with no peer link up for the limit has dropped the connection: one
// peer down of two is no drop, all of them down is, and a new session follows.
TEST_F(RunTest, ANodeWithoutAnyPeerUpForTheLimitReconnects) {
  config.reportEvery = 5ms;
  config.peersLostAfter = 50ms;
  config.reconnectDelays = {0ms};
  auto result = std::async(std::launch::async, [this] { return run(); });
  ASSERT_TRUE(platform.journal.waitFor("status Подключено"));
  auto first = latestSession();
  first->setPeers({{"tls://192.0.2.1:443", true}, {"tcp://192.0.2.1:9001", false}});
  const int ticks = platform.journal.count("status Подключено");
  // Well past the limit in report ticks, with one peer still up.
  ASSERT_TRUE(platform.journal.waitFor("status Подключено", ticks + 40));
  EXPECT_EQ(platform.journal.count("status Переподключение…"), 0);
  first->setPeers({{"tls://192.0.2.1:443", false}, {"tcp://192.0.2.1:9001", false}});
  ASSERT_TRUE(platform.journal.waitFor("status Переподключение…"));
  ASSERT_TRUE(platform.journal.waitFor("newSession", 2));
  const int before = platform.journal.count("status Подключено");
  ASSERT_TRUE(platform.journal.waitFor("status Подключено", before + 1)) << "never connected again";
  ctx->cancel();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  const auto seen = reported();
  auto dropped = std::find_if(seen.begin(), seen.end(), [](const auto& r) { return r.Reconnecting; });
  ASSERT_NE(dropped, seen.end());
  EXPECT_EQ(dropped->Diagnostics, std::string(kPeersLost) + "\n\n" + kDiag);
  EXPECT_EQ(platform.journal.count("blockOutside"), 1);
}

// Attempts that fail keep the block and wait longer each time; a success
// starts the waits over. The third wait here is an hour: the run reaches it
// only after two failed attempts, and a cancel ends it at once.
TEST_F(RunTest, FailedAttemptsBackOffAndACancelEndsTheWaitAtOnce) {
  config.reconnectDelays = {0ms, 0ms, 1h};
  nextProbes = {ProbeMode::Ok, ProbeMode::Ok, ProbeMode::Fail, ProbeMode::Fail};
  auto result = std::async(std::launch::async, [this] { return run(); });
  ASSERT_TRUE(platform.journal.waitFor("status Подключено"));
  // Drop 1: the first wait (0) and a good attempt; the waits start over.
  latestSession()->failures().report(Error("Yggdrasil: read: node stopped"));
  ASSERT_TRUE(platform.journal.waitFor("status Подключено", 2));
  // Drop 2: waits 0 and 0 with two failed probes, then the hour.
  latestSession()->failures().report(Error("Yggdrasil: read: node stopped"));
  ASSERT_TRUE(platform.journal.waitFor("status Переподключение…", 4));
  EXPECT_EQ(platform.journal.count("newSession"), 4);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the run must be waiting";
  ctx->cancel();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the cancel did not end the wait";
  EXPECT_TRUE(result.get());
  EXPECT_EQ(platform.journal.count("newSession"), 4);

  // The failed attempts undo what they made, the block stays throughout.
  EXPECT_EQ(platform.journal.after("status Переподключение…", {"refresh"}).back(), "flushDNS");
  EXPECT_EQ(platform.journal.count("openDevice"), platform.journal.count("device.close"));
  EXPECT_EQ(platform.journal.count("blockOutside"), 1);
  auto tail = platform.journal.entries();
  EXPECT_EQ(Entries(tail.end() - 4, tail.end()), kLastingUndone);
  const auto seen = reported();
  EXPECT_EQ(seen.back().Text, "Переподключение…");
  EXPECT_TRUE(seen.back().Reconnecting);
  EXPECT_EQ(seen.back().Diagnostics, std::string("прокси недоступен: probe HTTP 502\n\n") + kDiag);
}

// The block outside the tunnel lets through each prepared peer once, by
// its address, port and transport, and carries the store's LAN switch.
TEST_F(RunTest, BlockOutsidePermitsThePreparedPeers) {
  platform.names["peer.test"] = {"192.0.2.1", "2001:db8::7"};
  config.profile.Peers = {"tcp://peer.test:7001", "tls://peer.test:7002", "quic://[2001:db8::9]:7003",
                          "tcp://192.0.2.1:7001"};
  for (const bool allowLan : {true, false}) {
    config.allowLan = allowLan;
    ctx = Context::make();
    platform.journal.clear();
    auto result = runUntil("status Подключено", [&] { ctx->cancel(); });
    ASSERT_TRUE(result) << message(result);
    const auto a = [](const char* text) { return ip::make_address(text); };
    EXPECT_EQ(platform.permits.peers, (std::vector<PeerEndpoint>{{a("192.0.2.1"), 7001, false},
                                                                 {a("2001:db8::7"), 7001, false},
                                                                 {a("192.0.2.1"), 7002, false},
                                                                 {a("2001:db8::7"), 7002, false},
                                                                 {a("2001:db8::9"), 7003, true}}));
    EXPECT_EQ(platform.permits.allowLan, allowLan);
  }
}

// A change wakes the refresher at once (the tick is an hour away): the
// bypass routes move, then the node retries its peers.
TEST_F(RunTest, NetworkChangeMovesTheBypassesAndRetriesThePeers) {
  auto result = runUntil("status Подключено", [&] {
    for (int times = 1; times <= 2; ++times) {
      ASSERT_TRUE(platform.changeNetwork());
      ASSERT_TRUE(platform.journal.waitFor("retryPeers", times)) << "no reaction to change " << times;
    }
    ctx->cancel();
  });
  EXPECT_TRUE(result) << message(result);
  // The session closer races the clean-up (see the first test).
  EXPECT_EQ(platform.journal.after("status Подключено", {"status Подключено", "session.close", "device.close"}),
            (Entries{"reroute", "retryPeers", "reroute", "retryPeers", "undo setDNS", "undo installRoutes",
                     "undo protectDNS", "undo permitDevice", "undo watchNetwork", "undo blockOutside", "bypass.remove",
                     "flushDNS"}));
  EXPECT_FALSE(platform.changeNetwork());
}

// Notifications closer together than the settling time make one reaction,
// measured from the last of them; a change that never settles still gets
// one by the limit.
TEST_F(RunTest, BurstsOfChangesCoalesce) {
  config.settleFor = 300ms;
  config.settleLimit = 10s;
  auto result = runUntil("status Подключено", [&] {
    // Notifications 10 ms apart for longer than the settling time.
    for (int i = 0; i < 50; ++i) {
      platform.changeNetwork();
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(platform.journal.waitFor("retryPeers"));
    platform.changeNetwork();
    ASSERT_TRUE(platform.journal.waitFor("retryPeers", 2));
    ctx->cancel();
  });
  EXPECT_TRUE(result) << message(result);
  EXPECT_EQ(platform.journal.count("reroute"), 2);

  platform.journal.clear();
  config.settleLimit = 300ms;
  ctx = Context::make();
  result = runUntil("status Подключено", [&] {
    bool reacted = false;
    for (int i = 0; i < 150 && !reacted; ++i) {  // up to 3 s of changes
      platform.changeNetwork();
      std::this_thread::sleep_for(20ms);
      reacted = platform.journal.count("retryPeers") > 0;
    }
    EXPECT_TRUE(reacted) << "a stream of changes was never acted on";
    ctx->cancel();
  });
  EXPECT_TRUE(result) << message(result);
}

// A change before the session exists still moves the bypass routes.
TEST_F(RunTest, ChangeBeforeTheSessionMovesTheBypasses) {
  config.settleFor = 10ms;
  auto factory = config.newSession;
  config.newSession = [&](const std::string& text, FailureSignalPtr failures) {
    platform.changeNetwork();
    EXPECT_TRUE(platform.journal.waitFor("reroute"));
    return factory(text, std::move(failures));
  };
  auto result = runUntil("status Подключено", [&] { ctx->cancel(); });
  EXPECT_TRUE(result) << message(result);
  EXPECT_EQ(platform.journal.count("reroute"), 1);
  EXPECT_EQ(platform.journal.count("retryPeers after close"), 0);
}

TEST_F(RunTest, FailureBeforeTheWaitLoopReconnectsAfterOneReport) {
  // The adapter breaks while the routes go in: the run still reports the
  // connection once, then makes the adapter again.
  config.reconnectDelays = {0ms};
  int broken = 0;
  platform.hooks["setDNS"] = [&] {
    if (broken++ == 0) platform.device->failures().report(Error("TUN write: gone"));
  };
  auto result = runUntil("status Подключено", [&] { ctx->cancel(); }, 2);
  EXPECT_TRUE(result) << message(result);
  EXPECT_EQ(platform.journal.count("status Переподключение…"), 1);
  EXPECT_EQ(platform.journal.count("openDevice"), 2);
}

TEST_F(RunTest, ReportsAgainWhileConnected) {
  config.reportEvery = 10ms;
  config.refreshEvery = 10ms;
  auto result = runUntil("status Подключено", [&] { ctx->cancel(); }, 4);
  EXPECT_TRUE(result) << message(result);
  std::lock_guard lock(mu);
  int connected = 0;
  for (const auto& r : reports) {
    if (r.Text != "Подключено") continue;
    ++connected;
    EXPECT_TRUE(r.Connected);
    EXPECT_EQ(r.Diagnostics, std::string("Встроенный адрес: 200:db8::5\n") + kDiag);
  }
  EXPECT_GE(connected, 4);
  EXPECT_GE(platform.journal.count("refresh"), 2);
}

// The run's named steps on each way out: done in order, then undone newest
// first; the early DNS block goes as soon as protectDNS holds.
TEST_F(RunTest, NamedStepsAreUndoneNewestFirstOnEveryWayOut) {
  const Entries lasting = {"+prepare", "+bypasses", "+block outside", "+block DNS", "+watch network"};
  const Entries lastingUndone = {"-watch network", "-block DNS", "-block outside", "-bypasses", "-prepare"};
  const Entries lastingUndoneLifted = {"-watch network", "-block outside", "-bypasses", "-prepare"};
  const Entries adapter = {"+session", "+adapter", "+configure adapter", "+permit adapter", "+probe", "+attach"};
  const Entries adapterUndone = {"-attach", "-probe", "-permit adapter", "-configure adapter", "-adapter",
                                 "-session"};
  struct Case {
    std::string fault;  // as breakAt takes it; "" for a cancel once connected
    Entries steps;
  } cases[] = {
      {"prepare", {}},
      {"peers", {"+prepare", "-prepare"}},
      {"refresh#1", {"+prepare", "+bypasses", "-bypasses", "-prepare"}},
      {"blockOutside", {"+prepare", "+bypasses", "-bypasses", "-prepare"}},
      {"blockDNS", {"+prepare", "+bypasses", "+block outside", "-block outside", "-bypasses", "-prepare"}},
      {"watchNetwork",
       {"+prepare", "+bypasses", "+block outside", "+block DNS", "-block DNS", "-block outside", "-bypasses",
        "-prepare"}},
      {"newSession", join({lasting, lastingUndone})},
      // The adapter is made while the probe runs; the probe's failure takes it back.
      {"probe",
       join({lasting, {"+session", "+adapter", "+configure adapter", "+permit adapter"},
             {"-permit adapter", "-configure adapter", "-adapter", "-session"}, lastingUndone})},
      {"openDevice", join({lasting, {"+session", "-session"}, lastingUndone})},
      {"configureDevice", join({lasting, {"+session", "+adapter", "-adapter", "-session"}, lastingUndone})},
      {"permitDevice",
       join({lasting, {"+session", "+adapter", "+configure adapter"}, {"-configure adapter", "-adapter", "-session"},
             lastingUndone})},
      {"attach",
       join({lasting, {"+session", "+adapter", "+configure adapter", "+permit adapter", "+probe"},
             {"-probe", "-permit adapter", "-configure adapter", "-adapter", "-session"}, lastingUndone})},
      {"protectDNS", join({lasting, adapter, adapterUndone, lastingUndone})},
      {"installRoutes",
       join({lasting, adapter, {"+protect DNS", "-block DNS", "-protect DNS"}, adapterUndone, lastingUndoneLifted})},
      {"setDNS",
       join({lasting, adapter, {"+protect DNS", "-block DNS", "+routes", "-routes", "-protect DNS"}, adapterUndone,
             lastingUndoneLifted})},
      {"",
       join({lasting, adapter, {"+protect DNS", "-block DNS", "+routes", "+DNS servers", "-DNS servers", "-routes",
                                "-protect DNS"},
             adapterUndone, lastingUndoneLifted})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.empty() ? "cancelled" : c.fault);
    breakAt(c.fault);
    const auto result = c.fault.empty() ? runUntil("status Подключено", [&] { ctx->cancel(); }) : run();
    EXPECT_EQ(static_cast<bool>(result), c.fault.empty()) << message(result);
    std::lock_guard lock(mu);
    EXPECT_EQ(steps, c.steps);
  }
}

// The step names of a report's timeline, in its order (one step a line:
// offset, length, name).
Entries timelineNames(const std::string& text) {
  Entries names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string offset, length, name;
    fields >> offset >> length >> std::ws;
    std::getline(fields, name);
    names.push_back(name);
  }
  return names;
}

// "Подключено" carries the timeline of the run's steps: the lasting ones,
// then this attempt's only, the probe begun before the adapter it overlaps.
// Other reports carry none.
TEST_F(RunTest, ConnectedReportsCarryTheTimelineOfTheirAttempt) {
  connectTwice();

  const Entries expected = {"prepare", "bypasses", "block outside", "block DNS", "watch network", "session",
                            "probe", "adapter", "configure adapter", "permit adapter", "attach", "protect DNS",
                            "routes", "DNS servers", "Подключено"};
  int withTimeline = 0;
  for (const auto& r : reported()) {
    if (!r.Connected) {
      EXPECT_EQ(r.Timeline, "") << r.Text;
      continue;
    }
    ++withTimeline;
    EXPECT_EQ(timelineNames(r.Timeline), expected) << r.Timeline;
  }
  EXPECT_GE(withTimeline, 2);
}

// The node's milestones go into the timeline as marks of no length where
// they happened among the steps; each attempt shows its own session's only.
TEST_F(RunTest, OverlayMilestonesAreMarksAmongTheStepsOfTheirAttempt) {
  const auto make = config.newSession;
  config.newSession = [&](const std::string& text, FailureSignalPtr failures) -> Result<std::shared_ptr<Session>> {
    auto made = make(text, std::move(failures));
    if (made) latestSession()->addMilestone("overlay peer up", Clock::now());
    return made;
  };
  connectTwice();

  const Entries expected = {"prepare", "bypasses", "block outside", "block DNS", "watch network", "session",
                            "overlay peer up", "probe", "adapter", "configure adapter", "permit adapter", "attach",
                            "protect DNS", "routes", "DNS servers", "Подключено"};
  int withTimeline = 0;
  for (const auto& r : reported()) {
    if (!r.Connected) continue;
    ++withTimeline;
    EXPECT_EQ(timelineNames(r.Timeline), expected) << r.Timeline;
    EXPECT_NE(r.Timeline.find("      0  overlay peer up\n"), std::string::npos) << r.Timeline;
  }
  EXPECT_GE(withTimeline, 2);
}

// The adapter and the session breaking at the same moment end the
// connection once: one reconnection, under the first report's text.
TEST_F(RunTest, AnAdapterAndASessionFailingTogetherReconnectOnce) {
  config.reconnectDelays = {0ms};
  config.reportEvery = 5ms;
  const std::string adapterDown = "TUN read: gone", nodeDown = "Yggdrasil: read: node stopped";
  auto result = std::async(std::launch::async, [this] { return run(); });
  ASSERT_TRUE(platform.journal.waitFor("status Подключено"));
  auto device = platform.device;
  auto first = latestSession();
  std::promise<void> go;
  auto ready = go.get_future().share();
  std::thread adapterThread([&, ready] {
    ready.wait();
    device->failures().report(Error(adapterDown));
  });
  std::thread sessionThread([&, ready] {
    ready.wait();
    first->failures().report(Error(nodeDown));
  });
  go.set_value();
  adapterThread.join();
  sessionThread.join();
  ASSERT_TRUE(platform.journal.waitFor("newSession", 2));
  // Well after the new connection, in report ticks: no second drop.
  const int connected = platform.journal.count("status Подключено");
  ASSERT_TRUE(platform.journal.waitFor("status Подключено", connected + 20));
  ctx->cancel();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(platform.journal.count("status Переподключение…"), 1);
  EXPECT_EQ(platform.journal.count("newSession"), 2);
  const auto seen = reported();
  auto dropped = std::find_if(seen.begin(), seen.end(), [](const auto& r) { return r.Reconnecting; });
  ASSERT_NE(dropped, seen.end());
  const auto reason = dropped->Diagnostics.substr(0, dropped->Diagnostics.find("\n\n"));
  EXPECT_TRUE(reason == adapterDown || reason == nodeDown) << dropped->Diagnostics;
  EXPECT_EQ(dropped->Diagnostics, reason + "\n\n" + kDiag);
}

// While the probe waits on the proxy, the bypass routes are still renewed
// at every tick and a network change moves them and retries the session's
// peers; a cancel then ends the probe by closing the session.
TEST_F(RunTest, TheRefresherAndTheCancelWorkDuringTheProbe) {
  probe = ProbeMode::BlockUntilClosed;
  config.refreshEvery = 10ms;
  config.settleFor = 10ms;
  auto result = runUntil("probe", [&] {
    EXPECT_TRUE(platform.journal.waitFor("refresh", platform.journal.count("refresh") + 3))
        << "no renewal during the probe";
    EXPECT_TRUE(platform.changeNetwork());
    EXPECT_TRUE(platform.journal.waitFor("retryPeers")) << "no reaction to a change during the probe";
    EXPECT_EQ(platform.journal.count("session.close"), 0);
    ctx->cancel();
  });
  EXPECT_EQ(message(result), "прокси недоступен: context canceled");
  EXPECT_EQ(platform.journal.count("reroute"), 1);
  EXPECT_EQ(platform.journal.count("session.close"), 1);
  EXPECT_EQ(platform.journal.count("status Подключено"), 0);
}

// The steps, the reports, the refresher's ticks and its reaction to a
// change all run on the run's own thread: a connected run starts no thread
// of its own.
TEST_F(RunTest, AConnectedRunKeepsToItsOwnThread) {
#ifdef _WIN32
  GTEST_SKIP() << "threads are counted in Linux's /proc";
#endif
  const std::filesystem::path tasks = "/proc/self/task";
  const auto threads = [&] {
    return std::distance(std::filesystem::directory_iterator(tasks), std::filesystem::directory_iterator{});
  };
  config.refreshEvery = 5ms;
  config.reportEvery = 5ms;
  config.settleFor = 1ms;
  // A first run starts whatever the process keeps for good.
  ASSERT_TRUE(runUntil("status Подключено", [&] { ctx->cancel(); }));
  breakAt("");
  const auto before = threads();
  auto result = runUntil("status Подключено", [&] {
    EXPECT_TRUE(platform.journal.waitFor("refresh", platform.journal.count("refresh") + 2));
    EXPECT_TRUE(platform.changeNetwork());
    EXPECT_TRUE(platform.journal.waitFor("retryPeers"));
    EXPECT_EQ(threads(), before + 1) << "the run's own thread and nothing else";
    ctx->cancel();
  }, 3);
  EXPECT_TRUE(result) << message(result);
  const auto runThread = platform.journal.threadsOf({"status Подключено"});
  ASSERT_EQ(runThread.size(), 1u);
  EXPECT_EQ(platform.journal.threadsOf({"prepare", "blockOutside", "watchNetwork", "openDevice", "setDNS", "refresh",
                                        "reroute", "retryPeers", "undo setDNS", "undo watchNetwork", "bypass.remove"}),
            runThread);
}

}  // namespace
}  // namespace vardel::run::testing
