// A session without a reachable network: start, addresses, events, the
// proxied dial's failure, device attachment, diagnostics, relays refused
// beyond their limit, and shutdown.
#include "core/engine/session.h"

#include "core/engine/probe.h"
#include "core/protocol/https_client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "client/sessions.h"
#include "core/base/network_thread.h"
#include "core/base/overlay.h"
#include "tests/support/endpoints.h"
#include "tests/support/eventually.h"
#include "tests/support/memory_device.h"
#include "tests/support/session_internals.h"
#include "tests/support/test_pki.h"

namespace vardel::engine {
namespace {

using namespace std::chrono_literals;

// The peer is a closed loopback port: the node never gets anywhere.
std::string settings(char seedDigit, int port = 1080, const std::string& certificates = "") {
  // The seed is 64 copies of one digit, so equal digits give equal seeds and different digits give
  // different nodes.
  boost::json::object o{{"host", "200::1"},
                        {"port", port},
                        {"peers", boost::json::array{"tcp://127.0.0.1:9"}},
                        {"seed", std::string(64, seedDigit)}};
  // The key is left out altogether when no certificates are given, rather than sent as an empty
  // string.
  if (!certificates.empty()) o["certificates"] = certificates;
  return boost::json::serialize(o);
}

// EXPECT is used because gtest's ASSERT cannot return from a function with a result. The error
// text is evaluated only when the check fails, so asking for it here is harmless on success. A
// failed start returns null, which callers dereference without a check of their own.
std::shared_ptr<Session> start(char seedDigit = '1', int port = 1080) {
  auto s = client::startSession(settings(seedDigit, port));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? *s : nullptr;
}

TEST(SessionOptions, DefaultsAreThePublicServices) {
  const SessionOptions defaults;
  EXPECT_EQ(defaults.resolver, "https://1.1.1.1/dns-query");
  EXPECT_EQ(defaults.probeHost, "check.torproject.org");
  EXPECT_EQ(defaults.relayLife, 30min);
  EXPECT_EQ(defaults.tunnelSetup, 30s);
  EXPECT_EQ(defaults.requestLimit, 30s);
  EXPECT_EQ(defaults.probeLimit, 90s);
  EXPECT_FALSE(defaults.proxyDial);  // the proxy over the overlay
}

TEST(ProbeAnswer, ObjectFirstNullIsAbsent) {
  // Appending this padding and cutting at kProbeBody gives a body exactly as long as the limit,
  // whatever the length of the JSON before it.
  const std::string padding(kProbeBody, ' ');
  const struct {
    std::string body;
    bool truncated;
    const char* error;  // null: accepted
    bool isTor;
  } cases[] = {
      {R"({"IP":"192.0.2.1","IsTor":true})", false, nullptr, true},
      {R"({"ip":"2001:db8::1","istor":null})", false, nullptr, false},
      {(R"({"IP":"192.0.2.1","IsTor":false})" + padding).substr(0, kProbeBody), true, nullptr, false},
      {R"({"IP":"192.0.2.1"} and more)", false, nullptr, false},
      {(R"({"IP":"192.0.2.1",)" + padding).substr(0, kProbeBody), true, "probe answer too large", false},
      {R"({"IP":"192.0.2.1","IsTor":"yes"})", false, "invalid probe answer", false},
      {R"(["192.0.2.1"])", false, "invalid probe answer", false},
      {"", false, "invalid probe answer", false},
      {R"({"IP":null})", false, "probe answer: invalid IP ", false},
  };
  // The rows fix these rules: key case does not matter, a null IsTor reads as false, and text
  // after the first complete object is ignored. Truncation alone is no error: the row whose object
  // closes before the cut is accepted, while the one still open at the cut is "too large". A null
  // IP counts as absent, so the message ends with nothing after "invalid IP ".
  for (const auto& c : cases) {
    protocol::HttpResponse r;
    r.status = 200;
    r.body = c.body;
    r.truncated = c.truncated;
    auto answer = acceptProbeAnswer(r);
    if (c.error == nullptr) {
      ASSERT_TRUE(answer.has_value()) << c.body << ": " << answer.error().message();
      EXPECT_EQ(answer->isTor, c.isTor) << c.body;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.body;
      EXPECT_EQ(answer.error().message(), c.error) << c.body;
    }
  }
  // The body stays empty, which with status 200 would be "invalid probe answer". Getting the HTTP
  // message instead shows that the status is judged before the body.
  protocol::HttpResponse notFound;
  notFound.status = 404;
  EXPECT_EQ(acceptProbeAnswer(notFound).error().message(), "probe HTTP 404");
}

TEST(Session, AddressFollowsTheSeedAndLiesInTheOverlay) {
  std::string first;
  {
    // This session is closed before the same seed is started again, so the two nodes with one
    // address never run together.
    auto s = start('1');
    first = s->Address();
    s->Close();
  }
  auto again = start('1');
  auto other = start('2');
  EXPECT_EQ(again->Address(), first);
  EXPECT_NE(other->Address(), first);
  // The textual address must also parse as IPv6; make_address_v6 throws otherwise and fails the
  // test.
  EXPECT_TRUE(inOverlayRange(boost::asio::ip::make_address_v6(first).to_bytes()));
}

TEST(Session, TorModeOnlyOnPort2080) {
  // The temporary shared_ptr lives until the end of the full expression, so the dereferenced
  // session is still alive while tor() reads it.
  EXPECT_TRUE(SessionInternals::tor(*start('1', 2080)));
  EXPECT_FALSE(SessionInternals::tor(*start('1', 1080)));
}

TEST(Session, CertificatesThatAreNoPemFail) {
  // Bad certificates must be reported by the start itself, not by a later request.
  auto s = client::startSession(settings('1', 1080, "not a certificate"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), kNoCertificateGiven);
}

TEST(Session, CertificatesAfterABrokenBlockAreTaken) {
  // The markers are proper PEM but the content is no certificate. The valid CA follows it, so a
  // loader that stopped at the first bad block would find none and fail the start.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto s = client::startSession(settings('1', 1080, broken + testing::testPki().ca.certPem));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  (*s)->Close();
}

TEST(Session, EventsKeepTheNewest24AndNothingAfterClose) {
  auto s = start();
  // One more than the list holds: the 25th note pushes out "event 1", leaving "event 2" at the
  // front.
  for (int i = 1; i <= 25; ++i) s->note("event " + std::to_string(i));
  auto events = s->events();
  ASSERT_EQ(events.size(), 24u);
  EXPECT_EQ(events.front(), "event 2");
  EXPECT_EQ(events.back(), "event 25");
  s->Close();
  s->note("late");
  // The list stays readable after Close, and the late note neither joins it nor pushes anything
  // out.
  EXPECT_EQ(s->events().back(), "event 25");
}

TEST(Session, FailingDialCountsAnAttemptAndRecordsOneEvent) {
  auto s = start();
  // The context's 300 ms bound the wait, so the dial need not run to the 30 s tunnel setup limit.
  auto r = blockOn(s->dial(Context::withTimeout(Context::make(), 300ms), testing::destination("[2001:db8::1]:443")));
  ASSERT_FALSE(r.has_value());
  const auto c = s->counters();
  EXPECT_EQ(c.dialAttempts, 1u);
  EXPECT_EQ(c.dialSuccess, 0u);
  ASSERT_EQ(s->events().size(), 1u);
  // Only the prefix with the destination is fixed; the error's own text follows it and may differ
  // between runs.
  EXPECT_TRUE(s->events()[0].starts_with("CONNECT [2001:db8::1]:443: ")) << s->events()[0];
}

TEST(Session, DiagnosticsWithAndWithoutDeviceAndAfterClose) {
  auto s = start();
  const std::string counters = "CONNECT attempts=0 ok=0; bytes up=0 down=0\n";
  // With no events, the events' place is an empty line between the counters and the Yggdrasil
  // line. Once there are events, they stand there one per line, oldest first, and the device's
  // line comes after them.
  auto diag = s->Diagnostics();
  EXPECT_TRUE(diag.starts_with(counters + "\nYggdrasil: packets in=")) << diag;
  EXPECT_EQ(diag.find("TUN: "), std::string::npos);

  auto [dev, peer] = testing::devicePair();
  ASSERT_TRUE(s->AttachDevice(std::move(dev)).has_value());
  s->note("one");
  s->note("two");
  diag = s->Diagnostics();
  EXPECT_TRUE(diag.starts_with(counters + "one\ntwo\nTUN: packets in=0 out=0; error=; write errors=0\nYggdrasil: packets in="))
      << diag;
  EXPECT_FALSE(diag.ends_with("\n"));
  // The 128 here is written out and has to change together with Session::kSlots. With a device
  // attached at least one TCP listener and one UDP pcb must exist, hence the patterns that refuse
  // zero for those two counts.
  const std::regex flows("\nFlows: relays=0 of 128; lwIP pcbs tcp active=[0-9]+ listen=[1-9][0-9]* "
                         "time-wait=[0-9]+ udp=[1-9][0-9]*\nGo: heap=[1-9][0-9]* KiB goroutines=[1-9][0-9]* threads=[1-9][0-9]*$");
  EXPECT_TRUE(std::regex_search(diag, flows)) << diag;

  s->Close();
  diag = s->Diagnostics();
  // Closing removes the TUN line but keeps the recorded events and counters.
  EXPECT_TRUE(diag.starts_with(counters + "one\ntwo\nYggdrasil: ")) << diag;
}

TEST(Session, AnAdapterThatStopsReadingEndsTheSessionButNotAfterClose) {
  struct Case {
    const char* name;
    bool closed;
    bool given;  // the owner hands the session its signal
  } cases[] = {{"running", false, false}, {"closed first", true, false}, {"into the owner's signal", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool closed = c.closed;
    SessionOptions options;
    // An owner may supply the signal that receives the failure. The session must then use that
    // very object, which the address comparison below checks, and not a copy or one of its own.
    if (c.given) options.failures = std::make_shared<FailureSignal>();
    auto made = client::startSession(settings('1'), options);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    auto s = *made;
    if (c.given) {
      EXPECT_EQ(&s->failures(), options.failures.get());
    }
    auto [dev, peer] = testing::devicePair();
    // Shared ownership keeps the flag valid for the hook, which moves into the session along with
    // the device. It is atomic because this thread sets it while the stack's reader looks at it.
    auto broken = std::make_shared<std::atomic<bool>>(false);
    dev->readFault = [broken](std::span<std::uint8_t>) -> std::optional<Result<std::size_t>> {
      if (*broken) return Result<std::size_t>(fail("adapter gone"));
      return std::nullopt;
    };
    // The hook has to be in place before this call, since the device is moved away here and dev is
    // empty afterwards.
    ASSERT_TRUE(s->AttachDevice(std::move(dev)).has_value());
    if (closed) {
      s->Close();  // joins the stack's reader: whatever it offered is there
      // The fault flag was never set in this case, so a ready signal would mean that the shutdown
      // itself had been reported as an adapter failure.
      EXPECT_FALSE(s->failures().ready());
      continue;
    }
    *broken = true;
    // The flag is set before this write. In the other order the reader could take the byte, block
    // again and never notice the fault.
    ASSERT_TRUE(peer->Write(std::vector<std::uint8_t>{0}).has_value());  // wakes a blocked read
    ASSERT_TRUE(testing::eventually([&] { return s->failures().ready(); }));
    // The same failure appears with two prefixes: the signal says "TUN: read: ", while the
    // diagnostics carry "read: " inside the line that already begins with TUN.
    EXPECT_EQ(s->failures().first()->message(), "TUN: read: adapter gone");
    EXPECT_NE(s->Diagnostics().find(" out=0; error=read: adapter gone; write errors=0\nYggdrasil: "), std::string::npos)
        << s->Diagnostics();
    s->Close();
  }
}

TEST(Session, SecondDeviceOrClosedSessionRefusesAndClosesTheDevice) {
  auto s = start();
  auto [a, unusedA] = testing::devicePair();
  auto [b, unusedB] = testing::devicePair();
  auto [c, unusedC] = testing::devicePair();
  // The counter is taken before the move, because b no longer holds the device afterwards. Sharing
  // it lets the test count closes even when the device itself is gone.
  auto secondCloses = b->closes;
  ASSERT_TRUE(s->AttachDevice(std::move(a)).has_value());
  auto r = s->AttachDevice(std::move(b));
  ASSERT_FALSE(r.has_value());
  // Both refusals give this one message, "session stopped or VPN already connected"; it is
  // compared byte for byte, so rewording it means changing both checks.
  EXPECT_EQ(r.error().message(), "сеанс остановлен или VPN уже подключён");
  // Exactly one close: a refused device must not be left open, nor closed a second time when it is
  // destroyed.
  EXPECT_EQ(secondCloses->load(), 1);
  EXPECT_NE(s->Diagnostics().find("TUN: "), std::string::npos);  // the first stays

  s->Close();
  auto thirdCloses = c->closes;
  r = s->AttachDevice(std::move(c));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "сеанс остановлен или VPN уже подключён");
  EXPECT_EQ(thirdCloses->load(), 1);
}

TEST(Session, CloseTwiceAndConcurrently) {
  auto s = start();
  std::vector<std::thread> threads;
  // Four callers race to close, and a fifth call follows once they have finished. Each must return
  // without deadlock, whichever of them does the work.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { s->Close(); });
  for (auto& t : threads) t.join();
  s->Close();
  EXPECT_TRUE(SessionInternals::context(*s)->done());
}

TEST(Session, CloseDuringProbeEndsItPromptly) {
  auto s = start();
  // Probe blocks its caller, so it needs a thread of its own while this one closes the session.
  auto probe = std::async(std::launch::async, [&] { return s->Probe(); });
  // The probe's first request is dialling the proxy, which never answers.
  ASSERT_TRUE(testing::eventually([&] { return s->counters().dialAttempts > 0; }));
  s->Close();
  // Ten seconds is well below the default limits of 30 s for a tunnel or request and 90 s for the
  // probe, so finishing in time must come from Close and not from a timeout.
  ASSERT_EQ(probe.wait_for(10s), std::future_status::ready);
  auto r = probe.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("прокси недоступен: ")) << r.error().message();
  // The message speaks of an unreachable proxy, yet the kind of the underlying error survives the
  // wrapping, so callers can tell a cancelled probe from a failed one.
  EXPECT_TRUE(r.error().has(ErrorKind::Cancelled));
}

// A client stack wired to the session's adapter stack.
struct Wired {
  std::shared_ptr<Session> session = start();
  std::shared_ptr<packetstack::Stack> client;
  Wired() {
    // The two ends of one pair join the stacks: what the client stack writes is what the session
    // reads from its adapter, and the reverse.
    auto [dev, clientDev] = testing::devicePair();
    EXPECT_TRUE(session->AttachDevice(std::move(dev)).has_value());
    const std::uint8_t addr[4] = {198, 51, 100, 7};
    client = packetstack::Stack::New(std::move(clientDev), addr, packetstack::StackKind::Overlay).value();
  }
  ~Wired() {
    session->Close();
    client->Close();
  }
  // A failed dial makes value() throw. Connections that the session later refuses still get past
  // this point, because they are accepted first and closed afterwards.
  StreamPtr connect(const std::string& to) { return blockOn(client->Dial(Context::make(), testing::endpoint(to))).value(); }
  // What the far side does with the connection: bytes, then EOF or error.
  static std::string readToEnd(Stream& s) {
    return blockOn([](Stream& s) -> asio::awaitable<std::string> {
      std::string out;
      char buf[512];
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // Bytes are appended before the error is examined, so data delivered together with the end
        // is kept. EOF and reset both just end the text; a caller that must tell them apart has to
        // look at the session's events.
        out.append(buf, n);
        if (ec) co_return out;
      }
    }(s));
  }
};

TEST(SessionRelay, DnsOverTcpShortLengthClosesWithoutQuery) {
  Wired w;
  auto conn = w.connect("192.0.2.53:53");
  // DNS over TCP puts a two-byte big-endian length before each message. Here it is 0 * 256 + 11 =
  // 11, followed by 11 zero bytes, 13 in all. A DNS header alone takes 12 bytes, so no query of
  // this length can be valid.
  const std::uint8_t msg[13] = {0, 11};
  blockOn([](Stream& s, const std::uint8_t* m) -> asio::awaitable<void> {
    // The result is dropped because the relay may close on the length alone, while the rest is
    // still being written.
    co_await asio::async_write(s, asio::buffer(m, 13), asio::as_tuple(asio::use_awaitable));
  }(*conn, msg));
  EXPECT_EQ(Wired::readToEnd(*conn), "");
  EXPECT_TRUE(w.session->events().empty());
  EXPECT_EQ(w.session->counters().dialAttempts, 0u);
}

// Port 53 of any address is DNS, answered here; every other port is
// tunnelled (the proxy is unreachable here, so a tunnel shows as a dial).
TEST(SessionRelay, OnlyPort53IsAnsweredAsDns) {
  // The ports 5353, 530, 153 and 35 resemble 53 in their digits, so matching on part of the text
  // instead of the whole number would show here.
  const struct {
    const char* destination;
    bool dns;
  } cases[] = {
      {"192.0.2.53:53", true},    {"203.0.113.9:53", true},  {"192.0.2.53:5353", false},
      {"192.0.2.53:530", false},  {"192.0.2.53:153", false}, {"192.0.2.53:35", false},
  };
  for (const auto& c : cases) {
    // A new pair of stacks for each row starts dialAttempts at zero, which the exact counts below
    // rely on.
    Wired w;
    auto conn = w.connect(c.destination);
    const std::uint8_t msg[13] = {0, 11};
    blockOn([](Stream& s, const std::uint8_t* m) -> asio::awaitable<void> {
      co_await asio::async_write(s, asio::buffer(m, 13), asio::as_tuple(asio::use_awaitable));
    }(*conn, msg));
    if (c.dns) {
      EXPECT_EQ(Wired::readToEnd(*conn), "") << c.destination;
      // The read above ended only when the relay closed the connection, so a zero count is final
      // here and needs no waiting.
      EXPECT_EQ(w.session->counters().dialAttempts, 0u) << c.destination;
    } else {
      EXPECT_TRUE(testing::eventually([&] { return w.session->counters().dialAttempts == 1; })) << c.destination;
    }
  }
}

TEST(SessionRelay, The129thConnectionIsClosedWithoutDialOrEvent) {
  Wired w;
  std::vector<StreamPtr> held;
  // The streams are kept in held because dropping one could end its relay and free a slot before
  // the extra connection arrives.
  for (int i = 0; i < Session::kSlots; ++i) held.push_back(w.connect("192.0.2.80:80"));
  // All 128 relays are waiting for their tunnel (the proxy is unreachable).
  ASSERT_TRUE(testing::eventually([&] { return w.session->counters().dialAttempts == 128; }))
      << w.session->counters().dialAttempts;

  auto extra = w.connect("192.0.2.81:80");
  EXPECT_EQ(Wired::readToEnd(*extra), "");
  EXPECT_EQ(w.session->counters().dialAttempts, 128u);
  // A dial that fails in an open session records an event, so the list is empty only while the 128
  // dials are still pending, within their 30 s setup limit.
  EXPECT_TRUE(w.session->events().empty());

  // Closing the session cuts the relays' pending tunnels; the failures
  // that follow record nothing.
  w.session->Close();
  ASSERT_TRUE(testing::eventually([&] { return SessionInternals::relays(*w.session) == 0; }));
  EXPECT_TRUE(w.session->events().empty());
}

// A client connection that throws once the relay sets its deadline (in the
// relay's own code, not inside an operation's start).
class ThrowingStream final : public Stream {
 public:
  // The flag is shared because the relay owns and destroys the stream, while the test still has to
  // learn whether Close was called.
  explicit ThrowingStream(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  executor_type get_executor() override { return networkContext().get_executor(); }
  void Close() override { *closed_ = true; }
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point>) override {
    throw std::runtime_error("boom");
  }

 protected:
  void readSome(asio::mutable_buffer, IoHandler h) override { abort(std::move(h)); }
  void writeSome(asio::const_buffer, IoHandler h) override { abort(std::move(h)); }

 private:
  static void abort(IoHandler h) {
    // Asio forbids calling a handler from inside the function that starts the operation, so
    // completion is posted. The handler is move-only in use: it is moved into the lambda, which is
    // mutable so that it can be moved out again for its single call.
    asio::post(networkContext(), [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_aborted, 0); });
  }
  std::shared_ptr<std::atomic<bool>> closed_;
};

TEST(SessionRelay, ARelayThatThrowsEndsItsOwnConnectionWithAnEvent) {
  Wired w;
  auto held = w.connect("192.0.2.53:53");  // an ordinary relay, waiting for a query
  ASSERT_TRUE(testing::eventually([&] { return SessionInternals::relays(*w.session) == 1; }));

  auto closed = std::make_shared<std::atomic<bool>>(false);
  // The stream goes straight to the relay without passing through the client stack, as no real
  // connection would throw on demand.
  w.session->relay(std::make_unique<ThrowingStream>(closed), testing::endpoint("192.0.2.53:53"));
  ASSERT_TRUE(testing::eventually([&] { return !w.session->events().empty(); }));
  EXPECT_EQ(w.session->events(), std::vector<std::string>{"TCP 192.0.2.53:53: exception: boom"});
  EXPECT_TRUE(*closed);
  // The one left is the held connection; a slot leaked by the exception would make this 2.
  EXPECT_EQ(SessionInternals::relays(*w.session), 1);  // its slot is free again; the other relay runs on

  // The other connection still works: a short length closes it, no query.
  const std::uint8_t msg[3] = {0, 11, 0};
  // Length 11 again, but with a single byte of the message and then the end of the stream. The
  // relay must close without sending any answer.
  blockOn([](Stream& s, const std::uint8_t* m) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(m, 3), asio::as_tuple(asio::use_awaitable));
    s.CloseWrite();
  }(*held, msg));
  EXPECT_EQ(Wired::readToEnd(*held), "");
}


// The proxy on a packet stack of its own, reached through a second stack:
// the tunnel is a packet-stack connection like the adapter's, so the relay
// moves the bytes pcb to pcb. After "200" and a few early bytes in the same
// write, the proxy reads the upload to its end and sends it back (`echo`),
// or only counts what it reads.
struct SplicedProxy {
  std::shared_ptr<packetstack::Stack> dialer, proxy;
  bool echo = true;
  // Each serve coroutine holds its own reference, so it can go on counting even after this struct
  // is gone.
  std::shared_ptr<std::atomic<std::size_t>> received = std::make_shared<std::atomic<std::size_t>>(0);
  SplicedProxy() {
    auto [a, b] = testing::devicePair();
    const std::uint8_t addr[16] = {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};  // the proxy is 200::1
    dialer = packetstack::Stack::New(std::move(a), addr, packetstack::StackKind::Overlay).value();
    proxy = packetstack::Stack::New(std::move(b), {}, packetstack::StackKind::Adapter).value();
    proxy->Forward(
        [this](StreamPtr conn, Endpoint) {
          // Echo is copied when a connection is accepted, so changing it later affects only
          // connections that follow.
          asio::co_spawn(networkContext(), serve(std::move(conn), echo, received), asio::detached);
        },
        [](std::vector<std::uint8_t>) -> asio::awaitable<Result<std::vector<std::uint8_t>>> { co_return fail("no DNS"); });
  }
  ~SplicedProxy() {
    dialer->Close();
    proxy->Close();
  }
  SessionOptions options() {
    SessionOptions o;
    // The lambda holds the dialer stack by shared_ptr, not through this struct, so the session can
    // keep the options for as long as it lives.
    o.proxyDial = [d = dialer](ContextPtr ctx, Endpoint to) { return d->Dial(std::move(ctx), to); };
    return o;
  }
  static asio::awaitable<void> serve(StreamPtr conn, bool echo, std::shared_ptr<std::atomic<std::size_t>> received) {
    auto use = asio::as_tuple(asio::use_awaitable);
    std::string in;
    auto [ec, head] = co_await asio::async_read_until(*conn, asio::dynamic_buffer(in), "\r\n\r\n", use);
    if (ec) co_return;
    // The read may run past the blank line. head counts the bytes up to and including it, so
    // erasing them leaves any upload bytes that came along, which the echo must include.
    in.erase(0, head);
    // The temporary string lives until the whole co_await expression is finished, so the buffer
    // stays valid during the write.
    co_await asio::async_write(*conn, asio::buffer(std::string("HTTP/1.1 200 OK\r\n\r\nearly:")), use);
    char buf[16384];
    for (;;) {
      auto [rec, n] = co_await conn->async_read_some(asio::buffer(buf), use);
      *received += n;
      // The count above is taken for each read, even the last one that reports the end; the bytes
      // themselves are stored only when they will be sent back.
      if (echo) in.append(buf, n);
      if (rec) break;
    }
    co_await asio::async_write(*conn, asio::buffer(in), use);
    conn->Close();
  }
};

TEST(SessionRelay, ASplicedTunnelCarriesBothWaysCountsAndPassesTheHalfCloseOn) {
  SplicedProxy p;
  auto s = client::startSession(settings('5'), p.options());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto session = *s;
  auto [dev, clientDev] = testing::devicePair();
  ASSERT_TRUE(session->AttachDevice(std::move(dev)).has_value());
  const std::uint8_t addr[4] = {198, 51, 100, 7};
  auto client = packetstack::Stack::New(std::move(clientDev), addr, packetstack::StackKind::Overlay).value();

  std::string upload(3 * 1024 * 1024 + 5, 'u');
  // A marker every 1021 bytes, its letter taken from the offset: 0 gives 'a', 1021 gives 'h', 2042
  // gives 'o'. Lost, repeated or swapped blocks thus change the text, which a run of equal bytes
  // would hide.
  for (std::size_t i = 0; i < upload.size(); i += 1021) upload[i] = static_cast<char>('a' + i % 26);
  auto conn = blockOn(client->Dial(Context::make(), testing::endpoint("192.0.2.80:80"))).value();
  auto got = std::async(std::launch::async, [&] { return Wired::readToEnd(*conn); });
  blockOn([](Stream& c, const std::string& data) -> asio::awaitable<void> {
    co_await asio::async_write(c, asio::buffer(data), asio::use_awaitable);
    c.CloseWrite();  // the proxy answers only after the end of the upload
  }(*conn, upload));
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready) << session->Diagnostics();
  EXPECT_EQ(got.get(), "early:" + upload);
  ASSERT_TRUE(testing::eventually([&] { return SessionInternals::relays(*session) == 0; }));
  EXPECT_EQ(session->counters().uploaded, upload.size());
  // The six extra bytes are "early:". The proxy's response head belongs to the tunnel setup and is
  // not counted as download.
  EXPECT_EQ(session->counters().downloaded, upload.size() + 6);
  EXPECT_TRUE(session->events().empty());

  // A reset mid-upload (the proxy's stack ends its connections) ends the
  // relay with the download's event.
  p.echo = false;
  *p.received = 0;
  // Echo has to be off before this dial, since the proxy reads it on accepting the connection.
  auto conn2 = blockOn(client->Dial(Context::make(), testing::endpoint("192.0.2.80:80"))).value();
  auto got2 = std::async(std::launch::async, [&] { return Wired::readToEnd(*conn2); });
  // The upload needs its own thread: this one must close the proxy while the write is still under
  // way. The write's error is dropped, because the reset is expected to cut it short.
  auto sent2 = std::async(std::launch::async, [&] {
    blockOn([](Stream& c, const std::string& data) -> asio::awaitable<void> {
      co_await asio::async_write(c, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    }(*conn2, upload));
  });
  // At 64 KiB of more than 3 MiB the tunnel is certainly open and most of the upload is still to
  // come, so the close falls in the middle.
  ASSERT_TRUE(testing::eventually([&] { return *p.received >= 64 * 1024; }));
  p.proxy->Close();
  ASSERT_EQ(got2.wait_for(20s), std::future_status::ready);
  sent2.get();
  // Bytes that arrived before the reset are still delivered to the client.
  EXPECT_EQ(got2.get(), "early:");
  ASSERT_TRUE(testing::eventually([&] { return SessionInternals::relays(*session) == 0; }));
  // The text is taken from the error code because its wording depends on the platform.
  const std::string reset = error_code(asio::error::connection_reset).message();
  // The upload hears of it too when it had bytes waiting for the tunnel.
  const auto events = session->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "TCP download 192.0.2.80:80: " + reset);
  if (events.size() > 1) {
    EXPECT_EQ(events[1], "TCP upload 192.0.2.80:80: " + reset);
  }
  EXPECT_LE(events.size(), 2u);
  session->Close();
  client->Close();
}

}  // namespace
}  // namespace vardel::engine
