// The whole path through a TUN, inside the test network's client namespace
// (run_on_testnet.sh): a session's adapter stack on a Linux TUN into which
// web's and the resolvers' ranges are routed (the peer stays on eth0), and
// real tools and kernel sockets as the applications. Every TCP connection
// is relayed through its own CONNECT tunnel, every DNS query is answered by
// the DoH server on web, whatever server it asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include "client/sessions.h"
#include "tests/integration/engine/testnet_support.h"

namespace vardel::engine {
namespace {

using namespace testnet;

using TunSession = testnet::TunSession;
constexpr const char* kTun = TunSession::kTun;

std::string escapeRegex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// The diagnostics as they must read, with the packet counts of the stacks
// left open.
std::string diagnosticsPattern(const Counters& c, const std::vector<std::string>& events, bool device) {
  std::string p = escapeRegex("CONNECT attempts=" + std::to_string(c.dialAttempts) + " ok=" +
                              std::to_string(c.dialSuccess) + "; bytes up=" + std::to_string(c.uploaded) +
                              " down=" + std::to_string(c.downloaded)) +
                  "\n";
  for (std::size_t i = 0; i < events.size(); ++i) p += (i ? "\n" : "") + escapeRegex(events[i]);
  const std::string stack = "packets in=[0-9]+ out=[0-9]+; error=; write errors=[0-9]+";
  if (device) p += "\nTUN: " + stack;
  return p + "\nYggdrasil: " + stack +
         "\nFlows: relays=[0-9]+ of 128; lwIP pcbs tcp active=[0-9]+ listen=[0-9]+ time-wait=[0-9]+ udp=[0-9]+"
         "\nGo: heap=[0-9]+ KiB goroutines=[0-9]+ threads=[0-9]+";
}

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

std::unique_ptr<TunSession> startTun(int port, int seedNumber, SessionOptions opts = options()) {
  std::string error;
  auto t = TunSession::start(settings(env("VDL_PEER_TCP"), port, seed(seedNumber)), std::move(opts), error);
  if (!t) ADD_FAILURE() << error;
  return t;
}

int proxyPort() { return std::stoi(env("VDL_PROXY_PORT")); }

// Counters that no relay changes any more (two equal reads 300 ms apart).
Counters settled(Session& s) {
  Counters last = s.counters();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(300ms);
    const Counters now = s.counters();
    if (now.uploaded == last.uploaded && now.downloaded == last.downloaded &&
        now.dialAttempts == last.dialAttempts)
      return now;
    last = now;
  }
  return last;
}

std::size_t bodyOffset(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string::npos : end + 4;
}

std::string dig(const std::string& args) {
  return testnet::run("dig +time=5 +tries=1 +short " + args + " 2>&1");
}

// ------------------------------------------------------------ one session, shared

class TunPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!available()) return;
    main_ = startTun(proxyPort(), 30).release();
    // The first query opens the DoH connection (a tunnel and a TLS
    // handshake), then names resolve quickly.
    if (main_) dig("+tries=3 @" + env("VDL_CLIENT_RESOLVER") + " " + env("VDL_WEB_NAME"));
  }
  static void TearDownTestSuite() {
    delete main_;
    main_ = nullptr;
  }
  void SetUp() override {
    VDL_REQUIRE_TESTNET();
    ASSERT_TRUE(main_) << "the session did not start";
  }
  static Session& s() { return **main_; }
  static inline TunSession* main_ = nullptr;
};

TEST_F(TunPath, CurlFetchesPagesFromWeb) {
  const std::string ca = " --cacert " + env("VDL_CA");
  const std::string marker = env("VDL_WEB_MARKER");
  struct Case {
    std::string args;
    std::string expect;
  } cases[] = {
      {env("VDL_WEB_HTTP_URL"), marker},
      {ca + " " + env("VDL_WEB_HTTPS_URL"), marker},
      {ca + " https://[" + env("VDL_WEB_IP6") + "]/", marker},
      {"-o /dev/null -w '%{size_download}' " + ca + " https://" + env("VDL_WEB_NAME") + env("VDL_WEB_FILE_1M"),
       "1048576"},
  };
  for (const auto& c : cases) {
    int status = -1;
    const std::string out = testnet::run("curl -sS -m 30 " + c.args + " 2>&1", &status);
    EXPECT_EQ(status, 0) << c.args << ": " << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << c.args << ": " << out.substr(0, 300);
  }
}

TEST_F(TunPath, DigGetsAnswersFromTheDohServerWhateverItAsks) {
  const std::string name = env("VDL_WEB_NAME");
  struct Case {
    std::string args;
    std::string answer;
  } cases[] = {
      {"@" + env("VDL_CLIENT_RESOLVER") + " " + name + " A", env("VDL_WEB_IP4") + "\n"},
      {"+tcp @" + env("VDL_CLIENT_RESOLVER") + " " + name + " AAAA", env("VDL_WEB_IP6") + "\n"},
      {"@203.0.113.99 v4." + env("VDL_ZONE") + " A", env("VDL_WEB_IP4") + "\n"},
      {"+tcp @2001:db8:3::53 www." + env("VDL_ZONE") + " A", env("VDL_WEB_IP4") + "\n"},
      {"@2001:db8:3::53 alias." + env("VDL_ZONE") + " A", name + ".\n" + env("VDL_WEB_IP4") + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dig(c.args), c.answer) << c.args;

  // An answer beyond 512 bytes, whole over TCP with two-byte framing.
  const std::string big = dig("+tcp @" + env("VDL_CLIENT_RESOLVER") + " big." + env("VDL_ZONE") + " TXT");
  EXPECT_EQ(std::count(big.begin(), big.end(), '\n'), 5) << big;
}

TEST_F(TunPath, DnsOverTcpMakesNoTunnel) {
  const std::string query = "@" + env("VDL_CLIENT_RESOLVER") + " " + env("VDL_WEB_NAME") + " A";
  // Over UDP first: the DoH connection is there (again) afterwards.
  ASSERT_EQ(dig(query), env("VDL_WEB_IP4") + "\n");
  const Counters before = s().counters();
  const auto events = s().events();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dig("+tcp " + query), env("VDL_WEB_IP4") + "\n");
  const Counters after = s().counters();
  EXPECT_EQ(after.dialAttempts, before.dialAttempts);
  EXPECT_EQ(after.dialSuccess, before.dialSuccess);
  EXPECT_EQ(after.uploaded, before.uploaded);
  EXPECT_EQ(after.downloaded, before.downloaded);
  EXPECT_EQ(s().events(), events);
}

TEST_F(TunPath, DnsOverTcpAnswersInOrderAndEndsOnAShortMessage) {
  auto framed = [](const std::string& m) {
    return std::string{static_cast<char>(m.size() >> 8), static_cast<char>(m.size() & 0xff)} + m;
  };
  auto readFramed = [](KernelSocket& c) -> std::optional<std::string> {
    std::string head;
    while (head.size() < 2) {
      if (c.recvSome(head, 2 - head.size()) <= 0) return std::nullopt;
    }
    const std::size_t length = static_cast<std::uint8_t>(head[0]) << 8 | static_cast<std::uint8_t>(head[1]);
    std::string message = c.recvAll(length);
    if (message.size() != length) return std::nullopt;
    return message;
  };
  const auto events = s().events();
  KernelSocket c = KernelSocket::connect(env("VDL_CLIENT_RESOLVER"), 53);
  ASSERT_TRUE(c.ok());
  // Two queries in one segment: two answers, in the same order.
  ASSERT_TRUE(c.send(framed(dnsQuery(0x1111, env("VDL_WEB_NAME"), 28)) +
                     framed(dnsQuery(0x2222, "big." + env("VDL_ZONE"), 16))));
  for (std::uint16_t id : {0x1111, 0x2222}) {
    auto answer = readFramed(c);
    ASSERT_TRUE(answer) << std::hex << id;
    ASSERT_GE(answer->size(), 12u);
    EXPECT_EQ(static_cast<std::uint8_t>((*answer)[0]) << 8 | static_cast<std::uint8_t>((*answer)[1]), id);
    if (id == 0x2222) {
      EXPECT_GT(answer->size(), 512u);  // the big TXT answer, whole
    }
  }
  // A message announced shorter than a DNS header ends the connection.
  ASSERT_TRUE(c.send(framed(std::string(11, '\0'))));
  EXPECT_TRUE(c.endedByPeer());
  EXPECT_EQ(s().events(), events);
}

TEST_F(TunPath, HundredTwentyNinthConnectionIsClosedUntilASlotFrees) {
  const std::string web = env("VDL_WEB_IP4");
  const Counters start = settled(s());
  // 128 relays, each with one byte of a request that never completes.
  std::vector<KernelSocket> held;
  for (int i = 0; i < Session::kSlots; ++i) {
    held.push_back(KernelSocket::connect(web, 80));
    ASSERT_TRUE(held.back().ok()) << "connection " << i;
    ASSERT_TRUE(held.back().send("G"));
  }
  ASSERT_TRUE(eventually([&] { return s().counters().dialSuccess - start.dialSuccess == Session::kSlots; }, 60s))
      << "tunnels: " << s().counters().dialSuccess - start.dialSuccess;
  const Counters full = s().counters();
  const auto events = s().events();

  // The handshake completes, then the connection is closed at once.
  KernelSocket extra = KernelSocket::connect(web, 80);
  ASSERT_TRUE(extra.ok());
  EXPECT_TRUE(extra.endedByPeer()) << "the 129th connection was relayed";
  EXPECT_EQ(s().counters().dialAttempts, full.dialAttempts);
  EXPECT_EQ(s().events(), events);

  // One relay ends; the next connection is relayed.
  held.front().close();
  const std::string request = httpGet(env("VDL_WEB_NAME"));
  std::string page;
  EXPECT_TRUE(eventually([&] {
    auto c = KernelSocket::connect(web, 80);
    if (!c.ok() || !c.send(request)) return false;
    page = c.recvAll();
    return page.find(env("VDL_WEB_MARKER")) != std::string::npos;
  }, 20s)) << page;
  EXPECT_EQ(s().events(), events);

  // Every relay adds its byte, once, when it ends.
  held.clear();
  EXPECT_TRUE(eventually([&] {
    return s().counters().uploaded - start.uploaded == Session::kSlots + request.size();
  }, 30s)) << s().counters().uploaded - start.uploaded;
}

TEST_F(TunPath, CountersGrowWhenARelayEnds) {
  const Counters before = settled(s());
  KernelSocket c = KernelSocket::connect(env("VDL_WEB_IP4"), 80);
  ASSERT_TRUE(c.ok());
  const std::string request = httpGet(env("VDL_WEB_NAME"), env("VDL_WEB_FILE_16M"));
  ASSERT_TRUE(c.send(request));
  std::string answer = c.recvAll(4 << 20);
  ASSERT_EQ(answer.size(), 4u << 20);
  // Mid-way: nothing counted yet.
  const Counters during = s().counters();
  EXPECT_EQ(during.uploaded, before.uploaded);
  EXPECT_EQ(during.downloaded, before.downloaded);

  answer += c.recvAll();
  ASSERT_NE(bodyOffset(answer), std::string::npos);
  EXPECT_EQ(answer.size() - bodyOffset(answer), 16u << 20);
  EXPECT_TRUE(eventually([&] {
    const Counters now = s().counters();
    return now.uploaded != before.uploaded && now.downloaded != before.downloaded;
  }));
  const Counters after = settled(s());
  EXPECT_EQ(after.uploaded - before.uploaded, request.size());
  EXPECT_EQ(after.downloaded - before.downloaded, answer.size());
}

TEST_F(TunPath, DiagnosticsWithAndWithoutDevice) {
  EXPECT_TRUE(matches(main_->diagnosticsBeforeAttach, diagnosticsPattern({}, {}, false)))
      << main_->diagnosticsBeforeAttach;
  const Counters c = settled(s());
  const std::string text = s().Diagnostics();
  EXPECT_TRUE(matches(text, diagnosticsPattern(c, s().events(), true))) << text;
}

TEST_F(TunPath, SecondDeviceIsRefusedAndClosed) {
  auto second = linuxhost::TunDevice::Open("vardel1");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_TRUE(linkExists("vardel1"));
  auto attached = s().AttachDevice(std::move(*second));
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error().message(), "сеанс остановлен или VPN уже подключён");
  EXPECT_TRUE(eventually([] { return !linkExists("vardel1"); }, 5s)) << "the refused device is still open";
  // The first one still carries traffic.
  auto c = KernelSocket::connect(env("VDL_WEB_IP4"), 80);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(httpGet(env("VDL_WEB_NAME"))));
  EXPECT_NE(c.recvAll().find(env("VDL_WEB_MARKER")), std::string::npos);
}

// ------------------------------------------------------------ sessions of their own

TEST(TunSessions, HalfClosingClientStillGetsTheWholeAnswer) {
  VDL_REQUIRE_TESTNET();
  // Neither tinyproxy nor nginx keeps a half-closed connection (both end it
  // when their client stops sending), so the exit gets a proxy that keeps
  // half-closes, and web a server that answers only after the client's end.
  NetnsIo exitNs(env("VDL_NS_EXIT")), webNs(env("VDL_NS_WEB"));
  ASSERT_TRUE(exitNs.ok() && webNs.ok());
  const unsigned short proxyPort = 4080, serverPort = 8080;
  const std::size_t size = 4 << 20;
  HalfCloseProxy proxy(exitNs, env("VDL_PROXY_HOST"), proxyPort);
  AfterEndServer server(webNs, env("VDL_WEB_IP4"), serverPort, size);
  ASSERT_TRUE(proxy.listening() && server.listening());
  auto t = startTun(proxyPort, 31);
  ASSERT_TRUE(t);

  const Counters before = (*t)->counters();
  // Bigger than every window on the way, so the upload too takes a while.
  const std::string request = AfterEndServer::answerTo("the whole request, then the end", 3 << 20);
  KernelSocket c = KernelSocket::connect(env("VDL_WEB_IP4"), serverPort);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(request));
  c.shutdownWrite();
  const std::string answer = c.recvAll();
  EXPECT_EQ(answer.size(), size);
  EXPECT_TRUE(answer == AfterEndServer::answerTo(request, size)) << "the answer differs";
  EXPECT_TRUE((*t)->events().empty()) << (*t)->events().front();
  // Both directions counted in full.
  EXPECT_TRUE(eventually([&] { return (*t)->counters().downloaded - before.downloaded == size; }, 5s));
  EXPECT_EQ((*t)->counters().uploaded - before.uploaded, request.size());
}

TEST(TunSessions, RefusingProxyRecordsEachFailureOnce) {
  VDL_REQUIRE_TESTNET();
  auto t = startTun(std::stoi(env("VDL_REFUSING_PROXY_PORT")), 32);
  ASSERT_TRUE(t);
  Session& s = **t;
  const Counters before = s.counters();
  const auto events = s.events();

  const std::string destination = "[" + env("VDL_WEB_IP6") + "]:80";
  KernelSocket c = KernelSocket::connect(env("VDL_WEB_IP6"), 80);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c.endedByPeer());  // closed just after it opened
  EXPECT_TRUE(eventually([&] { return s.events().size() > events.size(); }, 10s));
  const auto after = s.events();
  ASSERT_EQ(after.size(), events.size() + 1);
  const std::string prefix = "CONNECT " + destination + ": proxy: 403 ";
  EXPECT_TRUE(after.back().starts_with(prefix)) << after.back();
  EXPECT_EQ(s.counters().dialAttempts - before.dialAttempts, 1u);
  EXPECT_EQ(s.counters().dialSuccess, before.dialSuccess);
  // The events in the diagnostics, oldest first, before the stacks' lines.
  const std::string text = s.Diagnostics();
  EXPECT_TRUE(matches(text, diagnosticsPattern(s.counters(), after, true))) << text;

  // DNS over HTTPS goes through the same proxy: the query is not answered,
  // and the failure shows as the tunnel's event and then the DNS one.
  KernelSocket udp = KernelSocket::connect(env("VDL_CLIENT_RESOLVER"), 53, SOCK_DGRAM, 5s);
  ASSERT_TRUE(udp.ok());
  ASSERT_TRUE(udp.send(dnsQuery(0x4242, env("VDL_WEB_NAME"), 1)));
  EXPECT_TRUE(eventually([&] { return s.events().size() >= after.size() + 2; }, 10s));
  std::string answer;
  EXPECT_LT(udp.recvSome(answer), 0) << "answered";
  const auto dnsEvents = s.events();
  ASSERT_EQ(dnsEvents.size(), after.size() + 2) << ::testing::PrintToString(dnsEvents);
  EXPECT_TRUE(dnsEvents[after.size()].starts_with("CONNECT " + env("VDL_DOH_HOST") + ":443: proxy: 403 "))
      << dnsEvents[after.size()];
  EXPECT_TRUE(dnsEvents.back().starts_with("DNS: POST " + env("VDL_DOH_URL") + ": proxy: 403 ")) << dnsEvents.back();
}

TEST(TunSessions, RelayLifeCutsABusyConnection) {
  VDL_REQUIRE_TESTNET();
  const auto life = 2s;
  auto t = startTun(proxyPort(), 33, options(env("VDL_PROBE_HOST"), life));
  ASSERT_TRUE(t);
  Session& s = **t;
  const std::string destination = env("VDL_WEB_IP4") + ":80";

  KernelSocket c = KernelSocket::connect(env("VDL_WEB_IP4"), 80);
  ASSERT_TRUE(c.ok());
  const auto opened = Clock::now();
  ASSERT_TRUE(c.send(httpGet(env("VDL_WEB_NAME"), env("VDL_WEB_FILE_16M"))));
  // Read steadily but slowly (about 1.6 MB/s): data flows the whole time.
  std::string answer;
  while (c.recvSome(answer, 16384) > 0) std::this_thread::sleep_for(10ms);
  const auto lasted = Clock::now() - opened;
  EXPECT_LT(answer.size(), 16u << 20) << "the download was not cut";
  EXPECT_GE(lasted, life);
  EXPECT_TRUE(eventually([&] { return s.events().size() >= 1; }, 5s));
  const auto events = s.events();
  const std::string timedOut = ": " + error_code(asio::error::timed_out).message();
  EXPECT_NE(std::find(events.begin(), events.end(), "TCP download " + destination + timedOut), events.end())
      << ::testing::PrintToString(events);
  EXPECT_NE(std::find(events.begin(), events.end(), "TCP upload " + destination + timedOut), events.end())
      << ::testing::PrintToString(events);
}

// Attaching waits for the network thread (the adapter stack is set up there)
// while tunnels are being made there, which count and record under the
// session's lock.
TEST(TunSessions, AttachWhileDialsRun) {
  VDL_REQUIRE_TESTNET();
  ASSERT_TRUE(eventually([] { return !linkExists(kTun); }, 10s));
  for (int round = 0; round < 5; ++round) {
    auto s = client::startSession(settings(env("VDL_PEER_TCP"), proxyPort(), seed(35)), options());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    std::atomic<bool> stop{false};
    std::vector<std::thread> dialers;
    for (int i = 0; i < 4; ++i) {
      dialers.emplace_back([&] {
        // Refused before anything is sent: counted and recorded at once.
        while (!stop) (void)dial(**s, env("VDL_WEB_IP4") + ":0");
      });
    }
    auto tun = linuxhost::TunDevice::Open(kTun);
    ASSERT_TRUE(tun.has_value()) << tun.error().message();
    auto attach = std::async(std::launch::async, [&] { return (*s)->AttachDevice(std::move(*tun)); });
    const bool finished = attach.wait_for(20s) == std::future_status::ready;
    stop = true;
    if (!finished) {
      ADD_FAILURE() << "AttachDevice did not return (round " << round << ")";
      std::fflush(stdout);
      std::_Exit(1);  // the network thread is stuck: nothing can be cleaned up
    }
    for (auto& d : dialers) d.join();
    EXPECT_TRUE(attach.get().has_value());
    (*s)->Close();
    ASSERT_TRUE(eventually([] { return !linkExists(kTun); }, 10s));
  }
}

TEST(TunSessions, CloseEndsRunningRelays) {
  VDL_REQUIRE_TESTNET();
  auto t = startTun(proxyPort(), 34);
  ASSERT_TRUE(t);
  Session& s = **t;
  const Counters before = settled(s);
  const auto events = s.events();

  const std::string request = httpGet(env("VDL_WEB_NAME"), env("VDL_WEB_FILE_16M"));
  std::vector<KernelSocket> clients;
  std::size_t received = 0;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(KernelSocket::connect(env("VDL_WEB_IP4"), 80));
    ASSERT_TRUE(clients.back().ok());
    ASSERT_TRUE(clients.back().send(request));
    received += clients.back().recvAll(1 << 20).size();
  }
  ASSERT_EQ(received, 3u << 20);
  EXPECT_EQ(s.counters().uploaded, before.uploaded);
  EXPECT_EQ(s.counters().downloaded, before.downloaded);

  s.Close();
  // Each relay unwinds and adds what it moved; nothing is recorded.
  EXPECT_TRUE(eventually([&] { return s.counters().uploaded - before.uploaded == 3 * request.size(); }, 10s))
      << s.counters().uploaded - before.uploaded;
  const Counters after = settled(s);
  EXPECT_EQ(after.uploaded - before.uploaded, 3 * request.size());
  EXPECT_GE(after.downloaded - before.downloaded, received);
  EXPECT_EQ(s.events(), events);

  // The device went with the session; the diagnostics keep the final counts.
  EXPECT_TRUE(eventually([] { return !linkExists(kTun); }, 5s));
  const std::string text = s.Diagnostics();
  EXPECT_TRUE(matches(text, diagnosticsPattern(after, events, false))) << text;
  auto again = linuxhost::TunDevice::Open("vardel1");
  ASSERT_TRUE(again.has_value());
  auto attached = s.AttachDevice(std::move(*again));
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error().message(), "сеанс остановлен или VPN уже подключён");
}

}  // namespace
}  // namespace vardel::engine
