// Hostile and broken far ends, all on loopback: proxies that stay silent,
// answer a byte at a time, lie after their 200 or refuse; DoH resolvers
// that stall or answer badly; every relay slot held by a stalled CONNECT;
// overlay peers that take the link and then say nothing or talk nonsense.
// Each ends in a clear error, and no relay slot stays taken.
#include "core/engine/session.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <future>
#include <list>
#include <thread>
#include <tuple>

#include "client/sessions.h"
#include "core/base/network_thread.h"
#include "core/protocol/https_client.h"
#include "core/protocol/tcp_stream.h"
#include "tests/support/endpoints.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/memory_device.h"
#include "tests/support/session_internals.h"
#include "tests/support/test_pki.h"

namespace vardel::engine {
namespace {

using namespace std::chrono_literals;
using testing::tcp;
using testing::use;

// The far ends run on a thread of their own, so that nothing they do waits
// for the engine's network thread or the other way round.
class ServerThread {
 public:
  ServerThread() : thread_([this] { io_.run(); }) {}
  ~ServerThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Runs fn there and waits for it: the servers' state is touched there only.
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// A loopback listener that runs `script` on every connection it takes and
// counts them; release() closes every connection it holds.
class ScriptedServer {
 public:
  using Script = std::function<asio::awaitable<void>(std::shared_ptr<tcp::socket>)>;
  struct State {
    explicit State(asio::any_io_executor ex) : acceptor(testing::loopbackAcceptor(ex)) {}
    tcp::acceptor acceptor;
    Script script;
    std::atomic<int> accepted{0};
    std::list<std::weak_ptr<tcp::socket>> sockets;
  };

  ScriptedServer(ServerThread& thread, Script script) : thread_(thread) {
    state_ = thread_.run([&] {
      auto state = std::make_shared<State>(thread_.executor());
      state->script = std::move(script);
      asio::co_spawn(thread_.executor(), accept(state), asio::detached);
      return state;
    });
  }
  ~ScriptedServer() {
    thread_.run([state = state_] {
      error_code ignored;
      state->acceptor.close(ignored);
      closeAll(*state);
      return 0;
    });
  }
  unsigned short port() const { return port_ ? port_ : (port_ = state_->acceptor.local_endpoint().port()); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  int accepted() const { return state_->accepted.load(); }
  void setScript(Script script) {
    thread_.run([&] {
      state_->script = std::move(script);
      return 0;
    });
  }
  void release() {
    thread_.run([state = state_] {
      closeAll(*state);
      return 0;
    });
  }

 private:
  static void closeAll(State& state) {
    error_code ignored;
    for (auto& weak : state.sockets) {
      if (auto s = weak.lock()) s->close(ignored);
    }
    state.sockets.clear();
  }
  static asio::awaitable<void> accept(std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, socket] = co_await state->acceptor.async_accept(use);
      if (ec) co_return;
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      state->sockets.push_back(s);
      ++state->accepted;
      asio::co_spawn(state->acceptor.get_executor(), state->script(s), asio::detached);
    }
  }

  ServerThread& thread_;
  std::shared_ptr<State> state_;
  mutable unsigned short port_ = 0;
};

// Scripts are coroutines of their own with every parameter copied into
// their frame: they may outlive the server that started them.
asio::awaitable<void> readUntilClosed(std::shared_ptr<tcp::socket> s) {
  char data[4096];
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(data), use);
    if (ec) co_return;
  }
}

asio::awaitable<std::string> readHead(std::shared_ptr<tcp::socket> s) {
  std::string head;
  auto [ec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(head), "\r\n\r\n", use);
  co_return ec ? std::string() : head;
}

// Reads the CONNECT request, then writes `reply` (in pieces of `step` bytes
// `pause` apart, when given), then either holds the connection or closes it.
asio::awaitable<void> answer(std::shared_ptr<tcp::socket> s, std::string reply, bool thenClose, std::size_t step,
                             std::chrono::milliseconds pause) {
  if ((co_await readHead(s)).empty()) co_return;
  if (step == 0) {
    co_await asio::async_write(*s, asio::buffer(reply), use);
  } else {
    for (std::size_t at = 0; at < reply.size(); at += step) {
      co_await testing::sleepFor(pause);
      auto [ec, n] =
          co_await asio::async_write(*s, asio::buffer(reply.data() + at, std::min(step, reply.size() - at)), use);
      if (ec) co_return;
    }
  }
  if (thenClose) {
    error_code ignored;
    s->close(ignored);
    co_return;
  }
  co_await readUntilClosed(s);
}

ScriptedServer::Script answering(std::string reply, bool thenClose, std::size_t step = 0,
                                 std::chrono::milliseconds pause = 0ms) {
  return [=](std::shared_ptr<tcp::socket> s) { return answer(std::move(s), reply, thenClose, step, pause); };
}

ScriptedServer::Script silent() {
  return [](std::shared_ptr<tcp::socket> s) { return readUntilClosed(std::move(s)); };
}

std::string settings(const std::string& peer, const std::string& certificates = "") {
  boost::json::object o{{"host", "200::1"},
                        {"port", 1080},
                        {"peers", boost::json::array{peer.c_str()}},
                        {"seed", std::string(64, '7')}};
  if (!certificates.empty()) o["certificates"] = certificates;
  return boost::json::serialize(o);
}

// Every dial of the proxy goes to 127.0.0.1 at the port that `port` holds.
EndpointDialFunc loopbackProxy(std::shared_ptr<std::atomic<unsigned short>> port) {
  return [port](ContextPtr ctx, Endpoint) {
    return protocol::DialTcpEndpoint(std::move(ctx), Endpoint{asio::ip::address_v4::loopback(), port->load()});
  };
}

struct Ending {
  std::string bytes;
  error_code error;  // eof, reset or aborted
};

// A session whose proxy is a loopback server, with a client stack wired to
// its adapter stack as an application's connections would come.
struct Hostile {
  std::shared_ptr<std::atomic<unsigned short>> proxyPort = std::make_shared<std::atomic<unsigned short>>(9);
  std::shared_ptr<Session> session;
  std::shared_ptr<packetstack::Stack> client;

  explicit Hostile(SessionOptions options, const std::string& certificates = "") {
    options.proxyDial = loopbackProxy(proxyPort);
    auto s = client::startSession(settings("tcp://127.0.0.1:9", certificates), std::move(options));
    EXPECT_TRUE(s.has_value()) << s.error().message();
    session = *s;
    auto [dev, clientDev] = testing::devicePair();
    EXPECT_TRUE(session->AttachDevice(std::move(dev)).has_value());
    const std::uint8_t addr[4] = {198, 51, 100, 7};
    client = packetstack::Stack::New(std::move(clientDev), addr, packetstack::StackKind::Overlay).value();
  }
  ~Hostile() {
    session->Close();
    client->Close();
  }
  StreamPtr connect(const std::string& to) { return blockOn(client->Dial(Context::make(), testing::endpoint(to))).value(); }
  int relays() const { return SessionInternals::relays(*session); }
  bool relaysBackToZero() {
    return testing::eventually([&] { return relays() == 0; }, 10s) &&
           session->Diagnostics().find("\nFlows: relays=0 of 128;") != std::string::npos;
  }

  // Sends `data` and half-closes (nothing of either when it is empty), then
  // reads until the relay ends the connection; nothing when it does not end
  // within `limit`.
  static std::optional<Ending> talk(Stream& conn, std::string data, std::chrono::seconds limit = 20s) {
    auto done = asio::co_spawn(
        networkContext(),
        [](Stream& s, std::string data) -> asio::awaitable<Ending> {
          if (!data.empty()) {
            co_await asio::async_write(s, asio::buffer(data), use);
            s.CloseWrite();
          }
          Ending out;
          char buf[4096];
          for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use);
            out.bytes.append(buf, n);
            if (ec) {
              out.error = ec;
              co_return out;
            }
          }
        }(conn, std::move(data)),
        asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      conn.Close();
      done.wait();
      return std::nullopt;
    }
    return done.get();
  }
};

std::string eventsText(const Session& s) {
  std::string out;
  for (const auto& e : s.events()) out += "\n  " + e;
  return out;
}

// ------------------------------------------------------------ proxies

TEST(HostileProxy, EachEndsItsRelayWithAClearEvent) {
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string garbage = "\x16\x03\x01 not what the client asked for \xff\xfe";
  const std::string timedOut = "CONNECT 192.0.2.80:80: context deadline exceeded";
  const struct {
    const char* name;
    ScriptedServer::Script script;
    const char* event;          // null: none
    std::string clientGets;     // what the application reads before the end
    std::uint64_t dialSuccess;  // 1: the tunnel was made
  } cases[] = {
      {"never answers", silent(), timedOut.c_str(), "", 0},
      {"answers a byte at a time", answering(established, false, 1, 100ms), timedOut.c_str(), "", 0},
      {"200, then garbage and close", answering(established + garbage, true), nullptr, garbage, 1},
      {"200, then close at once", answering(established, true), nullptr, "", 1},
      {"closes without an answer", answering("", true), "CONNECT 192.0.2.80:80: end of stream", "", 0},
      {"garbage instead of an answer", answering(garbage + "\r\n\r\n", false), "CONNECT 192.0.2.80:80: bad version",
       "", 0},
      {"407", answering("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", false),
       "CONNECT 192.0.2.80:80: proxy: 407 Proxy Authentication Required", "", 0},
      {"502", answering("HTTP/1.1 502 Bad Gateway\r\n\r\n", true), "CONNECT 192.0.2.80:80: proxy: 502 Bad Gateway",
       "", 0},
      {"503 without a reason", answering("HTTP/1.0 503 \r\n\r\n", false), "CONNECT 192.0.2.80:80: proxy: 503", "", 0},
  };
  ServerThread servers;
  SessionOptions options;
  options.tunnelSetup = 1500ms;
  Hostile h(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy(servers, c.script);
    *h.proxyPort = proxy.port();
    const auto before = h.session->counters();
    const auto eventsBefore = h.session->events().size();

    auto conn = h.connect("192.0.2.80:80");
    auto end = Hostile::talk(*conn, "");
    ASSERT_TRUE(end) << "the relay never ended the connection";
    EXPECT_EQ(end->bytes, c.clientGets);
    EXPECT_EQ(proxy.accepted(), 1);
    EXPECT_TRUE(h.relaysBackToZero()) << h.session->Diagnostics();

    const auto after = h.session->counters();
    EXPECT_EQ(after.dialAttempts - before.dialAttempts, 1u);
    EXPECT_EQ(after.dialSuccess - before.dialSuccess, c.dialSuccess);
    const auto events = h.session->events();
    if (c.event == nullptr) {
      EXPECT_EQ(events.size(), eventsBefore) << eventsText(*h.session);
      EXPECT_EQ(after.downloaded - before.downloaded, c.clientGets.size());
    } else {
      ASSERT_EQ(events.size(), eventsBefore + 1) << eventsText(*h.session);
      EXPECT_EQ(events.back(), c.event);
    }
  }
}

// ------------------------------------------------------------ relay slots

TEST(HostileProxy, StalledConnectsHoldEverySlotThenGiveThemBack) {
  ServerThread servers;
  ScriptedServer proxy(servers, answering("", false));
  SessionOptions options;
  options.tunnelSetup = 60s;  // the stalls end when the proxy lets go, not before
  Hostile h(options);
  *h.proxyPort = proxy.port();

  std::vector<StreamPtr> held;
  for (int i = 0; i < Session::kSlots; ++i) held.push_back(h.connect("192.0.2.80:80"));
  ASSERT_TRUE(testing::eventually([&] { return proxy.accepted() == Session::kSlots; }, 20s)) << proxy.accepted();
  EXPECT_EQ(h.relays(), Session::kSlots);
  EXPECT_NE(h.session->Diagnostics().find("\nFlows: relays=128 of 128;"), std::string::npos);

  // No slot: closed at once, without a dial or an event.
  for (int i = 0; i < 3; ++i) {
    auto extra = h.connect("192.0.2.81:80");
    auto end = Hostile::talk(*extra, "", 5s);
    ASSERT_TRUE(end) << "a connection beyond the slots was kept waiting";
    EXPECT_EQ(end->bytes, "");
    EXPECT_TRUE(end->error == asio::error::eof || end->error == asio::error::connection_reset) << end->error.message();
  }
  EXPECT_EQ(h.session->counters().dialAttempts, static_cast<std::uint64_t>(Session::kSlots));
  EXPECT_TRUE(h.session->events().empty()) << eventsText(*h.session);

  // The proxy lets go: every stalled CONNECT fails with its event and its
  // slot comes back.
  proxy.setScript(answering("HTTP/1.1 403 Forbidden\r\n\r\n", true));
  proxy.release();
  for (auto& conn : held) {
    auto end = Hostile::talk(*conn, "");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->bytes, "");
  }
  EXPECT_TRUE(h.relaysBackToZero()) << h.session->Diagnostics();
  const auto events = h.session->events();
  ASSERT_EQ(events.size(), Session::kMaxEvents);
  for (const auto& e : events) EXPECT_EQ(e, "CONNECT 192.0.2.80:80: end of stream");

  // And the next connection is relayed again.
  auto next = h.connect("192.0.2.82:80");
  auto end = Hostile::talk(*next, "");
  ASSERT_TRUE(end);
  EXPECT_EQ(h.session->counters().dialAttempts, static_cast<std::uint64_t>(Session::kSlots) + 1);
  EXPECT_EQ(h.session->events().back(), "CONNECT 192.0.2.82:80: proxy: 403 Forbidden");
  EXPECT_TRUE(h.relaysBackToZero());
}

// ------------------------------------------------------------ DoH resolvers

std::vector<std::uint8_t> dnsQuery() {
  std::vector<std::uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"\7example", "\3com"}) q.insert(q.end(), label, label + 1 + label[0]);
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

std::string framed(const std::string& message) {
  std::string out;
  out += static_cast<char>(message.size() >> 8);
  out += static_cast<char>(message.size() & 0xff);
  return out + message;
}

TEST(HostileResolver, EachFailsTheQueryWithAClearEvent) {
  namespace http = testing::http;
  const auto q = dnsQuery();
  const std::string query(q.begin(), q.end());
  const std::string sameId = query.substr(0, 2);
  const struct {
    const char* name;
    std::function<void(testing::HttpsServer::State&)> setUp;
    std::string event;     // after "DNS: "; "" for none; "POST " for the client's error on this URL
    std::string answer;    // what the application gets (framed), when no event
  } cases[] = {
      {"stalls after the request", [](auto& st) { st.silent = true; }, "POST : context deadline exceeded", ""},
      {"stalls in the TLS handshake", [](auto& st) { st.handshake = false; }, "POST : context deadline exceeded", ""},
      {"500", [](auto& st) { st.handler = [](auto&) { return testing::makeResponse(http::status::internal_server_error); }; },
       "DoH HTTP 500", ""},
      {"503", [](auto& st) { st.handler = [](auto&) { return testing::makeResponse(http::status::service_unavailable); }; },
       "DoH HTTP 503", ""},
      {"truncated answer", [&](auto& st) { st.handler = [&](auto&) { return testing::makeResponse(http::status::ok, sameId + "\x81\x80"); }; },
       "invalid DoH response", ""},
      {"oversized answer",
       [&](auto& st) { st.handler = [&](auto&) { return testing::makeResponse(http::status::ok, sameId + std::string(70000, 'x')); }; },
       "invalid DoH response", ""},
      {"answer to another query",
       [&](auto& st) { st.handler = [&](auto&) { return testing::makeResponse(http::status::ok, "\x56\x78" + query.substr(2)); }; },
       "invalid DoH response", ""},
      {"body cut short",
       [&](auto& st) { st.raw = [](auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n\x12\x34 short"); }; },
       "POST : stream truncated", ""},
      {"no HTTP at all", [](auto& st) { st.raw = [](auto&) { return std::string("\x00\x01\x02 nonsense\r\n\r\n", 16); }; },
       "POST : bad version", ""},
      // Past its ID and size the answer is the client's to judge: a
      // malformed message goes back to it as it came.
      {"malformed message with the query's ID",
       [&](auto& st) { st.handler = [&](auto&) { return testing::makeResponse(http::status::ok, sameId + std::string(10, '\xff')); }; },
       "", sameId + std::string(10, '\xff')},
  };

  ServerThread servers;
  auto [splice, resolver] = servers.run([&] {
    return std::make_pair(std::make_shared<testing::SpliceProxy>(servers.executor()),
                          std::make_shared<testing::HttpsServer>(servers.executor(), testing::testPki().server,
                                                                 testing::HttpsServer::Handler{}));
  });
  SessionOptions options;
  options.requestLimit = 1500ms;
  options.resolver = resolver->url("/dns-query");
  Hostile h(options, testing::testPki().ca.certPem);
  *h.proxyPort = static_cast<unsigned short>(std::stoi(splice->address().substr(splice->address().rfind(':') + 1)));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servers.run([&] {
      auto& st = resolver->state();
      st.handshake = true;
      st.silent = false;
      st.raw = nullptr;
      c.setUp(st);
      return 0;
    });
    // Each case on a connection of its own: a stalled handshake needs a new one.
    SessionInternals::http(*h.session)->CloseIdleConnections();
    const auto eventsBefore = h.session->events().size();

    // Through DNS over TCP, so that the query holds a relay slot.
    auto conn = h.connect("192.0.2.53:53");
    auto end = Hostile::talk(*conn, framed(query));
    ASSERT_TRUE(end) << "the relay never ended the connection";
    EXPECT_TRUE(h.relaysBackToZero()) << h.session->Diagnostics();
    const auto events = h.session->events();
    if (c.event.empty()) {
      EXPECT_EQ(end->bytes, framed(c.answer));
      EXPECT_EQ(events.size(), eventsBefore) << eventsText(*h.session);
    } else {
      EXPECT_EQ(end->bytes, "");
      ASSERT_EQ(events.size(), eventsBefore + 1) << eventsText(*h.session);
      std::string expected = "DNS: " + c.event;
      if (expected.starts_with("DNS: POST ")) expected.insert(10, options.resolver);
      EXPECT_EQ(events.back(), expected);
    }
  }
  servers.run([&] {
    resolver->stop();
    splice->stop();
    return 0;
  });
  EXPECT_EQ(h.session->counters().dialAttempts, h.session->counters().dialSuccess) << "the proxy itself never failed";
}

// ------------------------------------------------------------ overlay peers

TEST(HostilePeer, TheNodeKeepsTryingAndTheSessionFailsWithinItsBound) {
  const struct {
    const char* name;
    ScriptedServer::Script script;
  } cases[] = {
      {"takes the link and says nothing", silent()},
      {"takes the link and sends garbage",
       [](std::shared_ptr<tcp::socket> s) -> asio::awaitable<void> {
         std::string junk(4096, '\0');
         for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 131 + 7);
         for (int i = 0; i < 64; ++i) {
           auto [ec, n] = co_await asio::async_write(*s, asio::buffer(junk), use);
           if (ec) co_return;
           co_await testing::sleepFor(50ms);
         }
         co_await readUntilClosed(s);
       }},
  };
  ServerThread servers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer peer(servers, c.script);
    SessionOptions options;
    options.probeLimit = 4s;
    options.tunnelSetup = 1s;
    auto started = client::startSession(settings("tcp://" + peer.address()), options);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    auto s = *started;

    const auto begun = std::chrono::steady_clock::now();
    auto probe = s->Probe();
    ASSERT_FALSE(probe.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 15s);
    EXPECT_TRUE(probe.error().message().starts_with("прокси недоступен: ")) << probe.error().message();
    EXPECT_TRUE(probe.error().has(ErrorKind::Deadline)) << probe.error().message();

    const std::array<std::uint8_t, 16> proxy{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    EXPECT_FALSE(SessionInternals::node(*s).Route(proxy).peerUp);
    // Dropped, the link is dialled again.
    EXPECT_TRUE(testing::eventually([&] { return peer.accepted() >= 2; }, 20s)) << peer.accepted();
    EXPECT_FALSE(SessionInternals::node(*s).Route(proxy).peerUp);

    const auto events = s->events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().starts_with("CONNECT check.torproject.org:443: ")) << eventsText(*s);
    EXPECT_EQ(SessionInternals::relays(*s), 0);
    s->Close();
  }
}

// The first tunnel to the proxy stalls (the exit has no way back yet):
// another attempt overtakes it instead of waiting for its timeouts.
TEST(HostileProbe, AStalledFirstTunnelIsOvertaken) {
  ServerThread servers;
  auto [hole, splice, probe] = servers.run([&] {
    auto answer = [](const testing::Request&) {
      return testing::makeResponse(testing::http::status::ok, R"({"IP":"192.0.2.1","IsTor":false})");
    };
    auto silent = std::make_shared<testing::HttpsServer>(servers.executor(), testing::testPki().server,
                                                         testing::HttpsServer::Handler{});
    silent->state().handshake = false;  // takes the CONNECT and never answers it
    return std::make_tuple(silent, std::make_shared<testing::SpliceProxy>(servers.executor()),
                           std::make_shared<testing::HttpsServer>(servers.executor(), testing::testPki().server,
                                                                  answer));
  });
  SessionOptions options;
  options.requestLimit = 60s;  // longer than the probe may take: only another attempt can answer in time
  options.probeLimit = 20s;
  options.probeHost = "127.0.0.1:" + std::to_string(probe->port());
  Hostile h(options, testing::testPki().ca.certPem);
  *h.proxyPort = hole->port();
  auto probed = std::async(std::launch::async, [&] { return h.session->Probe(); });
  ASSERT_TRUE(testing::eventually([&] { return h.session->counters().dialAttempts > 0; }));
  const auto splicePort = splice->address().substr(splice->address().rfind(':') + 1);
  *h.proxyPort = static_cast<unsigned short>(std::stoi(splicePort));
  ASSERT_EQ(probed.wait_for(30s), std::future_status::ready);
  const auto result = probed.get();
  EXPECT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(servers.run([&] { return probe->state().requests; }), 1);
  EXPECT_EQ(servers.run([&] { return hole->state().accepted; }), 1);
}

}  // namespace
}  // namespace vardel::engine
