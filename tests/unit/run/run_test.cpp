// The run sequence against a platform and a session that record each call:
// the order of the steps, the status reports, the undoing on every way out,
// the error decoration, the session closer, the refresher and its reaction to
// network changes, and the wait loop.
#include "core/run/run.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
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
  Config config;
  std::string settings;
  std::mutex mu;
  std::vector<StatusReport> reports;
  ContextPtr ctx = Context::make();
  std::shared_ptr<FakeSession> session;  // the latest one made

  void SetUp() override {
    platform.names["peer.test"] = {"192.0.2.1"};
    config.seed = kSeed;
    config.profile = profile::Profile{"test", "200:db8::1", 1080, {"tcp://peer.test:7001"}};
    config.refreshEvery = 1h;
    config.reportEvery = 1h;
    config.newSession = [this](const std::string& text) -> Result<std::shared_ptr<Session>> {
      settings = text;
      platform.journal.add("newSession");
      if (auto f = platform.faults.find("newSession"); f != platform.faults.end()) return fail(f->second);
      session = std::make_shared<FakeSession>(platform.journal, probe, platform.faults);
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
};

TEST_F(RunTest, ConnectsInOrderAndUndoesInReverseWhenCancelled) {
  auto result = runUntil("status Подключено", [&] { ctx->cancel(); });
  EXPECT_TRUE(result) << message(result);

  // The session closer and the clean-up race to close the session (and with
  // it the device it holds): those two are checked apart.
  const std::set<std::string> racing = {"session.close", "device.close"};
  EXPECT_EQ(platform.journal.after("prepare", racing),
            (Entries{"prepare", "status Загрузка драйвера…", "status Подключение к Yggdrasil…", "resolve peer.test",
                     "bypass.add 192.0.2.1", "refresh", "blockDNS", "watchNetwork", "newSession",
                     "status Проверка прокси…", "probe", "status Настройка виртуального адаптера…", "openDevice",
                     "configureDevice", "attach", "protectDNS", "undo blockDNS", "installRoutes", "setDNS", "flushDNS",
                     "status Подключено", "undo setDNS", "undo installRoutes", "undo protectDNS", "undo watchNetwork",
                     "bypass.remove", "flushDNS"}));
  EXPECT_EQ(platform.journal.count("session.close"), 1);
  EXPECT_EQ(platform.journal.count("device.close"), 1);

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
      {"blockDNS", "blockDNS", "blockDNS: broken", {"blockDNS", "bypass.remove", "flushDNS"}},
      {"watchNetwork", "watchNetwork", "watchNetwork: broken",
       {"watchNetwork", "undo blockDNS", "bypass.remove", "flushDNS"}},
      {"newSession", "newSession", "newSession: broken",
       {"newSession", "undo watchNetwork", "undo blockDNS", "bypass.remove", "flushDNS"}},
      {"probe", "probe", std::string("прокси недоступен: probe HTTP 502\n\n") + kDiag,
       {"probe", "session.close", "undo watchNetwork", "undo blockDNS", "bypass.remove", "flushDNS"}},
      {"openDevice", "openDevice", std::string("openDevice: broken\n\n") + kDiag,
       {"openDevice", "session.close", "undo watchNetwork", "undo blockDNS", "bypass.remove", "flushDNS"}},
      {"configureDevice", "configureDevice", std::string("configureDevice: broken\n\n") + kDiag,
       {"configureDevice", "device.close", "session.close", "undo watchNetwork", "undo blockDNS", "bypass.remove",
        "flushDNS"}},
      {"attach", "attach", std::string("attach: broken\n\n") + kDiag,
       {"attach", "device.close", "session.close", "undo watchNetwork", "undo blockDNS", "bypass.remove",
        "flushDNS"}},
      // The early block stays until the way out: no moment without one.
      {"protectDNS", "protectDNS", std::string("protectDNS: broken\n\n") + kDiag,
       {"protectDNS", "device.close", "session.close", "undo watchNetwork", "undo blockDNS", "bypass.remove",
        "flushDNS"}},
      {"installRoutes", "installRoutes", std::string("installRoutes: broken\n\n") + kDiag,
       {"installRoutes", "undo protectDNS", "device.close", "session.close", "undo watchNetwork", "bypass.remove",
        "flushDNS"}},
      {"setDNS", "setDNS", std::string("setDNS: broken\n\n") + kDiag,
       {"setDNS", "undo installRoutes", "undo protectDNS", "device.close", "session.close", "undo watchNetwork",
        "bypass.remove", "flushDNS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    platform.journal.clear();
    platform.faults = {};
    platform.names["peer.test"] = {"192.0.2.1"};
    probe = ProbeMode::Ok;
    reports.clear();
    if (c.fault == "probe") {
      probe = ProbeMode::Fail;
    } else if (c.fault == "peers") {
      platform.names["peer.test"] = {"127.0.0.1", "::", "224.0.0.1", "200::1"};
    } else {
      platform.faults[c.fault] = c.fault + ": broken";
    }
    if (c.fault == "prepare") platform.faults[c.fault] = "driver: broken";
    auto result = run();
    EXPECT_EQ(message(result), c.error);
    EXPECT_EQ(platform.journal.after(c.from), c.tail);
    EXPECT_EQ(platform.journal.count("undo blockDNS"), c.fault == "blockDNS" ? 0 : platform.journal.count("blockDNS"))
        << "undone once, whenever it was made";
    EXPECT_FALSE(platform.changeNetwork()) << "the network watch outlived the run";
    for (const auto& r : reports) EXPECT_FALSE(r.Connected);
  }
}

TEST_F(RunTest, CancelDuringProbeClosesTheSessionAndSkipsTheDiagnostics) {
  probe = ProbeMode::BlockUntilClosed;
  auto result = runUntil("probe", [&] { ctx->cancel(); });
  EXPECT_EQ(message(result), "прокси недоступен: context canceled");
  EXPECT_EQ(platform.journal.after("probe"),
            (Entries{"probe", "session.close", "undo watchNetwork", "undo blockDNS", "bypass.remove", "flushDNS"}));
}

TEST_F(RunTest, WaitLoopEndsOnAdapterSessionOrRefresherFailure) {
  struct Case {
    std::string name;
    std::function<void()> breakIt;
    std::string error;
  } cases[] = {
      {"device", [&] { platform.device->failures().offer(Error("TUN read: gone")); },
       std::string("TUN read: gone\n\n") + kDiag},
      // The overlay node stopped giving packets: the session ends the run
      // rather than report "Подключено" over a dead tunnel.
      {"session", [&] { session->failures().offer(Error("Yggdrasil: read: node stopped")); },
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.journal.clear();
    platform.faults = {};
    ctx = Context::make();
    config.refreshEvery = 20ms;
    auto result = runUntil("status Подключено", [&] { c.breakIt(); });
    EXPECT_EQ(message(result), c.error);
    EXPECT_EQ(platform.journal.after("status Подключено", {"refresh", "reroute", "status Подключено"}),
              (Entries{"undo setDNS", "undo installRoutes", "undo protectDNS", "device.close", "session.close",
                       "undo watchNetwork", "bypass.remove", "flushDNS"}));
    EXPECT_EQ(platform.journal.count("retryPeers"), 0);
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
                     "undo protectDNS", "undo watchNetwork", "bypass.remove", "flushDNS"}));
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
  config.newSession = [&](const std::string& text) {
    platform.changeNetwork();
    EXPECT_TRUE(platform.journal.waitFor("reroute"));
    return factory(text);
  };
  auto result = runUntil("status Подключено", [&] { ctx->cancel(); });
  EXPECT_TRUE(result) << message(result);
  EXPECT_EQ(platform.journal.count("reroute"), 1);
  EXPECT_EQ(platform.journal.count("retryPeers after close"), 0);
}

TEST_F(RunTest, FailureBeforeTheWaitLoopEndsItAfterOneReport) {
  // The adapter breaks while the routes go in: the run still reports the
  // connection once, then ends with the adapter's error.
  platform.hooks["setDNS"] = [&] { platform.device->failures().offer(Error("TUN write: gone")); };
  auto result = run();
  EXPECT_EQ(message(result), std::string("TUN write: gone\n\n") + kDiag);
  EXPECT_EQ(platform.journal.count("status Подключено"), 1);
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

}  // namespace
}  // namespace vardel::run::testing
