// Sessions on the namespace test network, run inside its client namespace
// (run_on_testnet.sh): over each peer scheme the node reaches the exit proxy
// over the overlay; pages come from web through the proxied dial and through
// the session's HTTPS client; tunnels are kept alive; a failing dial is
// counted and recorded; the node's address follows its seed; the node finds
// its path to the proxy by itself; the probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <future>
#include <map>

#include "client/sessions.h"
#include "core/base/overlay.h"
#include "overlay/node.h"
#include "tests/integration/engine/testnet_support.h"

namespace vardel::engine {
namespace {

using namespace testnet;

std::shared_ptr<Session> start(const std::string& settingsText, SessionOptions opts = options()) {
  auto s = client::startSession(settingsText, std::move(opts));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? *s : nullptr;
}

int proxyPort() { return std::stoi(env("VDL_PROXY_PORT")); }

std::size_t countStartingWith(const std::vector<std::string>& events, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
}

// ------------------------------------------------------------ one session per peer scheme

struct Scheme {
  const char* name;
  const char* peerVariable;
  int seed;
};

class SchemeSession : public ::testing::TestWithParam<Scheme> {
 protected:
  void SetUp() override { VDL_REQUIRE_TESTNET(); }

  // Started on first use and shared by the scheme's tests; the wait for
  // the first tunnel is the node finding its path to the proxy.
  static std::shared_ptr<Session> session(const Scheme& scheme) {
    auto& s = sessions()[scheme.name];
    if (s) return s;
    const auto started = Clock::now();
    s = start(settings(env(scheme.peerVariable), proxyPort(), seed(scheme.seed)));
    if (!s) return nullptr;
    const auto waited = waitForPath(*s);
    if (!waited) {
      ADD_FAILURE() << scheme.name << ": no tunnel through the proxy within 90 s";
      s->Close();
      s.reset();
      return nullptr;
    }
    std::printf("[ figure ] %s peer: first successful dial %lld ms after startSession\n", scheme.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                                           .count()));
    return s;
  }
  static void TearDownTestSuite() {
    for (auto& [name, s] : sessions()) {
      if (s) s->Close();
    }
    sessions().clear();
  }

 private:
  static std::map<std::string, std::shared_ptr<Session>>& sessions() {
    static std::map<std::string, std::shared_ptr<Session>> all;
    return all;
  }
};

TEST_P(SchemeSession, DialFetchesPagesFromWeb) {
  auto s = session(GetParam());
  ASSERT_TRUE(s);
  // The proxy resolves names itself; literal addresses go as they are, an
  // IPv6 one in brackets.
  const std::string destinations[] = {env("VDL_WEB_NAME") + ":80", env("VDL_WEB_IP4") + ":80",
                                      "[" + env("VDL_WEB_IP6") + "]:80"};
  for (const auto& destination : destinations) {
    auto conn = dial(*s, destination);
    ASSERT_TRUE(conn.has_value()) << destination << ": " << conn.error().message();
    const std::string page = sendAndReadAll(**conn, httpGet(env("VDL_WEB_NAME")));
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << destination << ": " << page.substr(0, 200);
    EXPECT_NE(page.find(env("VDL_WEB_MARKER")), std::string::npos) << destination;
    (*conn)->Close();
  }
}

TEST_P(SchemeSession, HttpsClientVerifiesAgainstTheGivenRoots) {
  auto s = session(GetParam());
  ASSERT_TRUE(s);
  struct Case {
    std::string url;
    bool verifies;
  } cases[] = {
      {env("VDL_WEB_HTTPS_URL"), true},
      {"https://[" + env("VDL_WEB_IP6") + "]/", true},  // the certificate's IP entry
      {"https://" + env("VDL_SELFSIGNED_NAME") + "/", false},
  };
  for (const auto& c : cases) {
    auto r = httpsGet(*s, c.url);
    if (c.verifies) {
      ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().message();
      EXPECT_EQ(r->status, 200) << c.url;
      EXPECT_NE(r->body.find(env("VDL_WEB_MARKER")), std::string::npos) << c.url;
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();
    }
  }
}

TEST_P(SchemeSession, KeepAliveReusesTheTunnel) {
  auto s = session(GetParam());
  ASSERT_TRUE(s);
  SessionInternals::http(*s)->CloseIdleConnections();
  const Counters before = s->counters();
  for (int i = 0; i < 2; ++i) {
    auto r = httpsGet(*s, env("VDL_WEB_HTTPS_URL"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  const Counters after = s->counters();
  EXPECT_EQ(after.dialAttempts - before.dialAttempts, 1u);
  EXPECT_EQ(after.dialSuccess - before.dialSuccess, 1u);
  EXPECT_EQ(SessionInternals::http(*s)->idleConnections(env("VDL_WEB_NAME") + ":443"), 1u);
}

TEST_P(SchemeSession, FailingDialIsCountedAndRecordedOnce) {
  auto s = session(GetParam());
  ASSERT_TRUE(s);
  // Nothing listens on web's port 81: the proxy answers the CONNECT with an
  // error status.
  const std::string destination = env("VDL_WEB_IP4") + ":81";
  const std::string prefix = "CONNECT " + destination + ": proxy: ";
  const Counters before = s->counters();
  const auto eventsBefore = s->events();
  auto conn = dial(*s, destination);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().message().starts_with("proxy: ")) << conn.error().message();
  const Counters after = s->counters();
  const auto events = s->events();
  EXPECT_EQ(after.dialAttempts - before.dialAttempts, 1u);
  EXPECT_EQ(after.dialSuccess, before.dialSuccess);
  EXPECT_EQ(countStartingWith(events, prefix), countStartingWith(eventsBefore, prefix) + 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "CONNECT " + destination + ": " + conn.error().message());
}

INSTANTIATE_TEST_SUITE_P(Peers, SchemeSession,
                         ::testing::Values(Scheme{"tcp", "VDL_PEER_TCP", 1}, Scheme{"tls", "VDL_PEER_TLS", 2},
                                           Scheme{"quic", "VDL_PEER_QUIC", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ restarts and roots

TEST(SessionRestart, SameSeedSameAddressAndPlatformRootsRejectTestServers) {
  VDL_REQUIRE_TESTNET();
  auto first = start(settings(env("VDL_PEER_TCP"), proxyPort(), seed(10)));
  ASSERT_TRUE(first);
  const std::string address = first->Address();
  first->Close();

  error_code ec;
  const auto ip = asio::ip::make_address_v6(address, ec);
  ASSERT_FALSE(ec) << address;
  EXPECT_TRUE(inOverlayRange(ip.to_bytes())) << address;
  EXPECT_EQ(ip.to_string(), address);                   // the usual text form

  auto other = start(settings(env("VDL_PEER_TCP"), proxyPort(), seed(11)));
  ASSERT_TRUE(other);
  EXPECT_NE(other->Address(), address);
  other->Close();

  // The same seed again, now without "certificates": the platform's roots.
  auto again = start(settings(env("VDL_PEER_TCP"), proxyPort(), seed(10), false));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Address(), address);
  ASSERT_TRUE(waitForPath(*again)) << "no tunnel after the restart";
  for (const std::string& url : {"https://" + env("VDL_SELFSIGNED_NAME") + "/", env("VDL_WEB_HTTPS_URL")}) {
    auto r = httpsGet(*again, url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();
  }
  again->Close();
}

// ------------------------------------------------------------ the path to the proxy

// Once the node has joined the tree it looks up its path to the proxy by
// itself: no packet has to ask for it.
TEST(SessionRoute, PathToTheProxyIsFoundWithoutADial) {
  VDL_REQUIRE_TESTNET();
  auto s = start(settings(env("VDL_PEER_TCP"), proxyPort(), seed(12)));
  ASSERT_TRUE(s);
  std::array<std::uint8_t, 16> proxy;
  std::ranges::copy(asio::ip::make_address_v6(env("VDL_PROXY_HOST")).to_bytes(), proxy.begin());
  auto& node = SessionInternals::node(*s);
  EXPECT_TRUE(eventually([&] { return node.Route(proxy).pathKnown; }, 30s));
  const auto route = node.Route(proxy);
  EXPECT_TRUE(route.peerUp);
  EXPECT_TRUE(route.lookupReady);
  EXPECT_EQ(SessionInternals::overlay(*s).sent(), 0u);  // nothing went out on the overlay stack
  ASSERT_TRUE(waitForPath(*s));
  EXPECT_TRUE(node.Route(proxy).session);
  // The timeline's milestones of that way, each once, in the order they
  // depend on one another (a kick only when the session was late).
  const auto milestones = node.Milestones();
  std::map<std::string_view, Clock::time_point> at;
  for (const auto& m : milestones) EXPECT_TRUE(at.emplace(m.name, m.at).second) << m.name << " twice";
  const std::string_view order[] = {overlay::Node::kPeerUp, overlay::Node::kLookupSent, overlay::Node::kPathKnown,
                                    overlay::Node::kSessionUp, overlay::Node::kFirstReply,
                                    overlay::Node::kFirstAnswer};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    ASSERT_TRUE(at.contains(order[i])) << order[i] << " missing";
    if (i > 0) {
      EXPECT_LE(at[order[i - 1]], at[order[i]]) << order[i - 1] << " after " << order[i];
    }
  }
  if (at.contains(overlay::Node::kKickSent)) {
    EXPECT_LE(at[overlay::Node::kPathKnown], at[overlay::Node::kKickSent]);
  }
  EXPECT_LE(at[overlay::Node::kFirstAnswer], Clock::now());
  s->Close();
}

// ------------------------------------------------------------ a kept node

// The desktop program's reconnect: a session on the node that the last,
// closed session left to the keeper finds the node's peer link already up
// and probes through the proxy again; the last session's lease reads none
// of its packets.
TEST(KeptNode, EachNextSessionProbesThroughTheNodeTheLastOneLeft) {
  VDL_REQUIRE_TESTNET();
  auto keeper = std::make_shared<client::NodeKeeper>();
  const auto factory = client::engineSessions(options(), keeper);
  const auto text = settings(env("VDL_PEER_TCP"), proxyPort(), seed(13));
  std::shared_ptr<run::Session> last;
  for (int round = 0; round < 3; ++round) {
    const auto began = Clock::now();
    auto s = factory(text, std::make_shared<FailureSignal>());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    if (round > 0) {
      const auto peers = (*s)->TrafficNow().peers;
      ASSERT_EQ(peers.size(), 1u);
      EXPECT_TRUE(peers[0].up) << "round " << round << ": the kept node's link is not up";
      EXPECT_EQ((*s)->Address(), last->Address());
    }
    auto probed = (*s)->Probe();
    EXPECT_TRUE(probed.has_value()) << "round " << round << ": " << probed.error().message();
    // The timeline gets this session's warm-up, not the last one's: the
    // kept link is up again at its start, and the proxy's answer is new.
    const auto milestones = (*s)->OverlayMilestones();
    for (const auto name : {overlay::Node::kPeerUp, overlay::Node::kFirstReply, overlay::Node::kFirstAnswer}) {
      const auto m = std::ranges::find(milestones, name, &OverlayMilestone::name);
      ASSERT_NE(m, milestones.end()) << "round " << round << ": " << name << " missing";
      EXPECT_GE(m->at, began) << "round " << round << ": " << name << " from an earlier session";
    }
    (*s)->Close();
    ASSERT_TRUE(keeper->keep({env("VDL_PEER_TCP")}));
    last = *s;  // still alive, as a session may be while the next starts
  }
}

// ------------------------------------------------------------ the proxy probe

TEST(ProbeOnTestnet, SucceedsThroughTheProxy) {
  VDL_REQUIRE_TESTNET();
  auto s = start(settings(env("VDL_PEER_TCP"), proxyPort(), seed(20)));
  ASSERT_TRUE(s);
  EXPECT_FALSE(SessionInternals::tor(*s));
  // Probe waits for the node's path itself (up to 90 s).
  auto probed = s->Probe();
  EXPECT_TRUE(probed.has_value()) << probed.error().message();
  s->Close();
}

TEST(ProbeOnTestnet, TorModeTakesOnlyATorExit) {
  VDL_REQUIRE_TESTNET();
  const int torPort = std::stoi(env("VDL_TOR_PROXY_PORT"));
  struct Case {
    std::string probeHost;
    int seed;
    std::optional<std::string> error;
  } cases[] = {
      {env("VDL_TOR_PROBE_HOST"), 21, std::nullopt},
      {env("VDL_PROBE_HOST"), 22, "порт 2080 отвечает без Tor; проверьте VPS"},
  };
  for (const auto& c : cases) {
    auto s = start(settings(env("VDL_PEER_TCP"), torPort, seed(c.seed)), options(c.probeHost));
    ASSERT_TRUE(s);
    EXPECT_TRUE(SessionInternals::tor(*s));
    ASSERT_TRUE(waitForPath(*s)) << c.probeHost;
    const Counters before = s->counters();
    auto probed = s->Probe();
    if (c.error) {
      ASSERT_FALSE(probed.has_value()) << c.probeHost;
      EXPECT_EQ(probed.error().message(), *c.error);
    } else {
      EXPECT_TRUE(probed.has_value()) << c.probeHost << ": " << probed.error().message();
    }
    // One answer decides: a single tunnel, no second attempt.
    EXPECT_EQ(s->counters().dialAttempts - before.dialAttempts, 1u) << c.probeHost;
    s->Close();
  }
}

// A probe service on web whose "IP" is not an address: every answer counts
// as a failed attempt, so the probe goes on until the session is closed.
TEST(ProbeOnTestnet, AnswerWithoutAnAddressFailsAndCloseEndsTheProbe) {
  VDL_REQUIRE_TESTNET();
  NetnsIo web(env("VDL_NS_WEB"));
  ASSERT_TRUE(web.ok());
  FixedHttpsServer service(web, env("VDL_WEB_IP4"), 8443, R"({"IsTor":false,"IP":"not-an-address"})");
  ASSERT_TRUE(service.listening());

  auto s = start(settings(env("VDL_PEER_TCP"), proxyPort(), seed(23)), options(env("VDL_WEB_IP4") + ":8443"));
  ASSERT_TRUE(s);
  // The path first, so the probe's own attempts all reach the service.
  ASSERT_TRUE(waitForPath(*s));
  auto probe = std::async(std::launch::async, [s] { return s->Probe(); });
  EXPECT_TRUE(eventually([&] { return service.answered() >= 2; }, 30s)) << "the probe did not try again";
  EXPECT_EQ(probe.wait_for(0s), std::future_status::timeout) << "the probe gave up on its own";

  // Close in the pause after an answer, so that answer is the last attempt.
  const int seen = service.answered();
  EXPECT_TRUE(eventually([&] { return service.answered() > seen; }, 10s));
  std::this_thread::sleep_for(300ms);
  s->Close();
  ASSERT_EQ(probe.wait_for(10s), std::future_status::ready) << "Close did not end the probe";
  auto probed = probe.get();
  ASSERT_FALSE(probed.has_value());
  const std::string& message = probed.error().message();
  EXPECT_TRUE(message.starts_with("прокси недоступен: ")) << message;
  EXPECT_NE(message.find("not-an-address"), std::string::npos) << message;
  EXPECT_TRUE(probed.error().has(ErrorKind::Cancelled)) << message;
}

}  // namespace
}  // namespace vardel::engine
