// The CONNECT handshake against a scripted proxy on loopback, and the TCP
// stream and dial it runs over in these tests.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "core/base/network_thread.h"
#include "core/protocol/connect.h"
#include "core/protocol/tcp_stream.h"
#include "tests/support/loopback_servers.h"
#include "tests/support/protocol_helpers.h"

namespace vardel::protocol {
namespace {

using testing::destination;
using testing::runCoroutine;
using testing::sleepFor;
using testing::use;
using testing::tcp;
using namespace std::chrono_literals;

// Accepts one connection and reads the request head. With a reply it
// answers and then echoes the tunnel, writing "<eof>" and closing once the
// client half-closes; without one it stays silent. `closed` tells that the
// client side went away.
class ScriptedProxy {
 public:
  // Shared by the ScriptedProxy object and its detached coroutine. Each holds a shared_ptr, so the
  // coroutine can still finish its pending operation after the object is gone.
  struct State {
    explicit State(asio::any_io_executor ex) : acceptor(testing::loopbackAcceptor(ex)) {}
    tcp::acceptor acceptor;
    std::optional<tcp::socket> socket;
    std::string request;
    bool accepted = false;
    bool closed = false;
  };
  // The acceptor exists before the coroutine is spawned, so address() and endpoint() can be used
  // as soon as the constructor returns. An empty reply string still counts as a reply; only
  // nullopt makes the proxy silent.
  ScriptedProxy(asio::any_io_executor ex, std::optional<std::string> reply) : state_(std::make_shared<State>(ex)) {
    asio::co_spawn(ex, run(state_, std::move(reply)), asio::detached);
  }
  // Closing the acceptor and the socket makes the coroutine's pending accept or read complete with
  // an error, which is how run() gets to its end. Errors are ignored because either may be closed
  // already.
  ~ScriptedProxy() {
    error_code ignored;
    state_->acceptor.close(ignored);
    if (state_->socket) state_->socket->close(ignored);
  }
  // The port is read from the live acceptor, so this must be called while the acceptor is open.
  std::string address() const { return "127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port()); }
  Endpoint endpoint() const { return Endpoint{asio::ip::address_v4::loopback(), state_->acceptor.local_endpoint().port()}; }
  const State& state() const { return *state_; }
  // Waits (boundedly) until the client's side of the connection is gone.
  asio::awaitable<bool> waitClosed() {
    // At most 200 waits of 10 ms, about two seconds, so a connection that is never closed fails
    // the test instead of hanging it.
    for (int i = 0; i < 200 && !state_->closed; ++i) co_await sleepFor(10ms);
    co_return state_->closed;
  }

 private:
  // Static, with the state passed by value: the coroutine frame owns its share of the state and
  // never touches the ScriptedProxy, which may be destroyed first.
  static asio::awaitable<void> run(std::shared_ptr<State> state, std::optional<std::string> reply) {
    auto [aec, socket] = co_await state->acceptor.async_accept(use);
    if (aec) co_return;
    state->accepted = true;
    // The socket moves into the shared state so that the destructor can close it while this
    // coroutine is waiting on it.
    auto& s = state->socket.emplace(std::move(socket));
    if (reply) {
      // n counts the bytes up to and including the blank line, but the read may have put more than
      // that into request.
      auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(state->request), "\r\n\r\n", use);
      if (ec) {
        state->closed = true;
        co_return;
      }
      // Bytes that came after the head are the tunnel's: echo them too.
      const std::string extra = state->request.substr(n);
      // Cut back to the head only after the extra bytes were copied out, so that tests can compare
      // request with the exact text of the handshake.
      state->request.resize(n);
      // Reply and extra bytes go out in one write, which lets a test place tunnel data directly
      // behind the response head.
      co_await asio::async_write(s, asio::buffer(*reply + extra), use);
    }
    char data[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(data), use);
      if (ec) break;
      // A silent proxy keeps reading and collects what arrives in request. The ongoing read is
      // also how it notices that the client has closed.
      if (!reply) {
        state->request.append(data, n);
        continue;
      }
      co_await asio::async_write(s, asio::buffer(data, n), use);
    }
    // Set when reading ends, by a half-close as well as by a full close or an error. With a reply,
    // closed therefore does not prove that the client stopped reading.
    state->closed = true;
    if (reply) {
      co_await asio::async_write(s, asio::buffer(std::string("<eof>")), use);
      error_code ignored;
      s.close(ignored);
    }
  }
  std::shared_ptr<State> state_;
};

template <class T>
std::string errorOf(const Result<T>& r) {
  // Success has its own text, so a test that expects an error prints a clear mismatch instead of
  // asking a successful result for its error.
  return r ? "<no error>" : r.error().message();
}
template <class T>
bool failedWith(const Result<T>& r, ErrorKind kind) {
  return !r && r.error().has(kind);
}

// A dial function over DialTcp that counts its calls.
EndpointDialFunc countingDial(int& calls) {
  // The counter is captured by reference and must outlive the returned function and the calls made
  // through it.
  return [&calls](ContextPtr ctx, Endpoint to) {
    ++calls;
    return DialTcpEndpoint(std::move(ctx), to);
  };
}

// Collects everything until the first error, which ends the loop whether it is the end of the
// stream or a failure. Callers compare the whole text, so a connection that breaks early shows up
// as missing bytes.
asio::awaitable<std::string> readAll(Stream& stream) {
  std::string out;
  char data[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(data), use);
    // Appended before the error is checked, so bytes delivered together with an error are not
    // lost.
    out.append(data, n);
    if (ec) break;
  }
  co_return out;
}

TEST(Connect, SendsTheDestinationVerbatimAndTunnels) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedProxy proxy(ex, "HTTP/1.1 200 Connection established\r\n\r\n");
    int dials = 0;
    auto tunnel = co_await Connect(Context::make(), countingDial(dials), proxy.endpoint(),
                                   destination("[2001:db8::1]:443"));
    if (!tunnel) {
      ADD_FAILURE() << tunnel.error().message();
      co_return;
    }
    EXPECT_EQ(dials, 1);
    // The whole head is compared, so an extra header, another order or a changed destination
    // fails. The proxy stores it before it replies, so it is complete once Connect has returned.
    EXPECT_EQ(proxy.state().request,
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
              "Proxy-Connection: Keep-Alive\r\n\r\n");
    // Half-close: the proxy sees the end of the stream, and its answer still
    // comes back.
    co_await asio::async_write(**tunnel, asio::buffer(std::string("ping")), use);
    // Needed before readAll: the proxy sends "<eof>" and closes only after its own read has ended,
    // so without the half-close both sides would wait for each other.
    EXPECT_TRUE((*tunnel)->CloseWrite());
    EXPECT_EQ(co_await readAll(**tunnel), "ping<eof>");
  }));
}

// A destination made from a host string keeps that text, with brackets added for IPv6. One made
// from an Endpoint prints the address in its short form: 2001:DB8:0:0::5 becomes [2001:db8::5].
TEST(Connect, RequestLineNamesTheDestination) {
  const struct {
    Destination destination;
    const char* line;
  } cases[] = {
      {Destination("example.com", 443), "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"},
      {Destination("1.1.1.1", 443), "CONNECT 1.1.1.1:443 HTTP/1.1\r\nHost: 1.1.1.1:443\r\n"},
      {Destination("2001:db8::1", 8443), "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n"},
      {Destination(Endpoint{asio::ip::make_address("192.0.2.1"), 80}),
       "CONNECT 192.0.2.1:80 HTTP/1.1\r\nHost: 192.0.2.1:80\r\n"},
      {Destination(Endpoint{asio::ip::make_address("2001:DB8:0:0::5"), 65535}),
       "CONNECT [2001:db8::5]:65535 HTTP/1.1\r\nHost: [2001:db8::5]:65535\r\n"},
  };
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& c : cases) {
      ScriptedProxy proxy(ex, "HTTP/1.1 200 OK\r\n\r\n");
      auto tunnel = co_await Connect(Context::make(), DialTcpEndpoint, proxy.endpoint(), c.destination);
      EXPECT_TRUE(tunnel) << errorOf(tunnel);
      EXPECT_EQ(proxy.state().request, std::string(c.line) + "Proxy-Connection: Keep-Alive\r\n\r\n");
    }
  }));
}

TEST(Connect, RefusesBadDestinationsWithoutDialling) {
  // These hosts hold characters that would break the request head. A space would split the request
  // line, and the CR LF in the fourth case would end it and start a header of its own.
  const struct {
    const char* host;
    std::uint16_t port;
    const char* error;
  } cases[] = {
      {"", 443, "invalid CONNECT destination"},
      {"exa mple.com", 443, "invalid CONNECT destination"},
      {"example.com/x", 443, "invalid CONNECT destination"},
      {"example.com\r\nX-Injected: 1", 443, "invalid CONNECT destination"},
      {"exa\tmple.com", 443, "invalid CONNECT destination"},
      {"[2001:db8::1", 443, "invalid CONNECT destination"},
      {"a]b", 80, "invalid CONNECT destination"},
      {"example.com", 0, "invalid CONNECT port"},
  };
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    // Only a placeholder to pass in: the count of zero dials below shows that the destination is
    // checked before any connection is opened.
    const Endpoint proxy{asio::ip::address_v4::loopback(), 9};
    for (const auto& c : cases) {
      int dials = 0;
      auto result = co_await Connect(Context::make(), countingDial(dials), proxy, Destination(c.host, c.port));
      EXPECT_EQ(errorOf(result), c.error) << c.host;
      EXPECT_EQ(dials, 0) << c.host;
    }
  }));
}

// Only status 200 opens the tunnel; 201 and 204 fail although they are success codes in HTTP. The
// reason phrase does not matter for 200, and on failure it goes into the error. With an empty
// reason the message ends after the number, as in "proxy: 403".
TEST(Connect, AnswersOtherThan200FailAndClose) {
  const struct {
    const char* reply;
    const char* error;  // null: the tunnel is established
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", nullptr},
      {"HTTP/1.1 200 OK\r\nProxy-Agent: test\r\nVia: 1.1 test\r\n\r\n", nullptr},
      {"HTTP/1.0 200 whatever it likes\r\n\r\n", nullptr},
      {"HTTP/1.1 201 Created\r\n\r\n", "proxy: 201 Created"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "proxy: 204 No Content"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "proxy: 407 Proxy Authentication Required"},
      {"HTTP/1.1 403 \r\n\r\n", "proxy: 403"},
  };
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& c : cases) {
      ScriptedProxy proxy(ex, std::string(c.reply));
      auto result = co_await Connect(Context::make(), DialTcpEndpoint, proxy.endpoint(), destination("example.com:443"));
      if (c.error == nullptr) {
        EXPECT_TRUE(result) << c.reply << (result ? "" : result.error().message());
        continue;
      }
      EXPECT_EQ(errorOf(result), c.error) << c.reply;
      // A failed result carries no stream that the test could close, so the proxy sees the end
      // only if Connect has dropped the connection itself.
      EXPECT_TRUE(co_await proxy.waitClosed()) << c.reply;
    }
    // Not an HTTP answer at all: the parser's error, connection closed.
    ScriptedProxy ssh(ex, std::string("SSH-2.0-OpenSSH_9.2\r\n\r\n"));
    auto result = co_await Connect(Context::make(), DialTcpEndpoint, ssh.endpoint(), destination("example.com:443"));
    EXPECT_FALSE(result);
    EXPECT_TRUE(co_await ssh.waitClosed());
  }));
}

TEST(Connect, BytesAfterTheHeadReachTheCaller) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // More than the read-ahead buffer holds, in the same write as the head.
    std::string payload(10000, 'x');
    // Five bytes replace five, so the payload stays 10000 bytes long and its beginning can be told
    // from the rest. Lost, repeated or reordered bytes at the start would show.
    payload.replace(0, 5, "first");
    ScriptedProxy proxy(ex, "HTTP/1.1 200 OK\r\n\r\n" + payload);
    auto tunnel = co_await Connect(Context::make(), DialTcpEndpoint, proxy.endpoint(), destination("192.0.2.1:80"));
    if (!tunnel) {
      ADD_FAILURE() << tunnel.error().message();
      co_return;
    }
    // A short read first, then the rest: the stream has to keep its place in the bytes it buffered
    // during the handshake and then go on with those from the socket.
    char first[5];
    auto [ec, n] = co_await asio::async_read(**tunnel, asio::buffer(first), use);
    EXPECT_EQ(std::string(first, n), "first");
    EXPECT_TRUE((*tunnel)->CloseWrite());
    // The client sent nothing into the tunnel, so the remaining 9995 bytes come from the reply
    // itself, and "<eof>" follows because of the half-close.
    EXPECT_EQ(co_await readAll(**tunnel), payload.substr(5) + "<eof>");
  }));
}

TEST(Connect, SilentProxyEndsAtTheContextDeadline) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedProxy proxy(ex, std::nullopt);
    const auto start = Clock::now();
    // The timeout lies on the context and not on the stream, and it must end the wait for the
    // answer. The 10 s bound below is loose so that a slow machine does not fail the test.
    auto result = co_await Connect(Context::withTimeout(Context::make(), 300ms), DialTcpEndpoint, proxy.endpoint(),
                                   destination("example.com:443"));
    EXPECT_TRUE(failedWith(result, ErrorKind::Deadline)) << errorOf(result);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(co_await proxy.waitClosed());
    // The request was written before the wait began.
    EXPECT_TRUE(proxy.state().request.starts_with("CONNECT example.com:443 HTTP/1.1\r\n"));
  }));
}

TEST(Connect, CancellationFailsPromptlyAndClosesTheConnection) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedProxy proxy(ex, std::nullopt);
    auto ctx = Context::make();
    // Once the request is in, while the answer is awaited.
    auto canceller = testing::cancelWhen(ex, ctx, [&] { return proxy.state().request.ends_with("\r\n\r\n"); });
    const auto start = Clock::now();
    auto result = co_await Connect(ctx, DialTcpEndpoint, proxy.endpoint(), destination("example.com:443"));
    // The predicate refers to proxy, a local of this coroutine, so the canceller has to be
    // finished before the coroutine returns.
    canceller.join();
    EXPECT_TRUE(failedWith(result, ErrorKind::Cancelled)) << errorOf(result);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(co_await proxy.waitClosed());
  }));
}

TEST(Connect, CancellingAfterSuccessLeavesTheTunnelWorking) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedProxy proxy(ex, "HTTP/1.1 200 OK\r\n\r\n");
    // The context covers the handshake only. The test goes past both of its ends, the cancel() and
    // the 1 s deadline, since either could still be tied to the stream if Connect left it
    // attached.
    auto ctx = Context::withTimeout(Context::make(), 1s);
    auto tunnel = co_await Connect(ctx, DialTcpEndpoint, proxy.endpoint(), destination("example.com:443"));
    if (!tunnel) {
      ADD_FAILURE() << tunnel.error().message();
      co_return;
    }
    ctx->cancel();
    co_await sleepFor(1500ms);  // past the context's deadline too
    co_await asio::async_write(**tunnel, asio::buffer(std::string("still here")), use);
    // Ten bytes, exactly the length of "still here": async_read returns when the echo is complete,
    // with no need for a half-close.
    char echo[10];
    auto [ec, n] = co_await asio::async_read(**tunnel, asio::buffer(echo), use);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(echo, n), "still here");
  }));
}

TEST(Connect, DialErrorIsReturnedUnchanged) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    // Stands in for the network: the dial fails at once with a known message and code, so anything
    // that Connect added or replaced would show.
    EndpointDialFunc refuse = [](ContextPtr, Endpoint to) -> asio::awaitable<Result<StreamPtr>> {
      co_return fail(Error("no route to " + to.text(), ErrorCode{ErrorKind::Errno, 113}));
    };
    auto result = co_await Connect(Context::make(), refuse, testing::endpoint("[200:db8::1]:1080"),
                                   destination("example.com:80"));
    EXPECT_EQ(errorOf(result), "no route to [200:db8::1]:1080");
    // The code is checked besides the text because callers may test an error with has(). The
    // result is tested first, since error() is meaningful only on a failure.
    EXPECT_TRUE(!result && result.error().has(ErrorCode{ErrorKind::Errno, 113}));
  }));
}

TEST(Connect, WaitedForFromAnotherThread) {
  asio::io_context io;
  // Keeps io.run() from returning if it finds no work between two blockOn calls; the last handler
  // releases it.
  auto work = asio::make_work_guard(io);
  ScriptedProxy proxy(io.get_executor(), "HTTP/1.1 200 OK\r\n\r\n");
  std::thread network([&] { io.run(); });
  // blockOn holds up the calling thread, so the coroutine has to run on the other one. Called from
  // the thread that runs io, it would wait for itself.
  auto tunnel = blockOn(io.get_executor(), Connect(Context::make(), DialTcpEndpoint, proxy.endpoint(), destination("example.com:443")));
  EXPECT_EQ(errorOf(tunnel), "<no error>");
  // Nothing is expected to listen on port 1 of loopback. The text carries the prefix and the
  // address, while the system's own wording after it is left open.
  auto direct = blockOn(io.get_executor(), DialTcp(Context::make(), destination("127.0.0.1:1")));
  EXPECT_TRUE(errorOf(direct).starts_with("dial tcp 127.0.0.1:1: ")) << errorOf(direct);
  // Streams go away on their own thread.
  asio::post(io, [&, t = std::move(tunnel)]() mutable {
    t = fail("closed");
    work.reset();
    io.stop();
  });
  // After the join no other thread uses io, so proxy and io can be destroyed here in reverse order
  // of declaration.
  network.join();
}

TEST(TcpSocketStream, DeadlineTimesOutAndCanBeCleared) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ScriptedProxy peer(ex, "");  // echoes from the first request head on
    auto conn = co_await DialTcp(Context::make(), destination(peer.address()));
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      co_return;
    }
    Stream& s = **conn;
    // Nothing has been sent yet and the peer speaks only after a request head, so the read below
    // can end only by the deadline.
    s.SetDeadline(Clock::now() + 100ms);
    char byte;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), use);
    EXPECT_EQ(ec, asio::error::timed_out);
    // An expired deadline must not leave the stream unusable: once it is cleared, the same
    // connection has to write and read again.
    s.SetDeadline(std::nullopt);
    // The first five bytes, "x" and the blank line, serve as the head and get the empty reply.
    // Only "yz" comes back, whether it arrives with the head or in a later read.
    co_await asio::async_write(s, asio::buffer(std::string("x\r\n\r\nyz")), use);
    char echo[2];
    auto [ec2, m] = co_await asio::async_read(s, asio::buffer(echo), use);
    EXPECT_FALSE(ec2) << ec2.message();
    EXPECT_EQ(std::string(echo, m), "yz");
  }));
}

TEST(TcpSocketStream, DialErrors) {
  asio::io_context io;
  EXPECT_TRUE(runCoroutine(io, [&]() -> asio::awaitable<void> {
    // A port nobody listens on: bind one, then close it.
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = testing::loopbackAcceptor(ex);
    // Taken before the acceptor is closed, because a closed one has no local endpoint to ask for.
    const auto address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    acceptor.close();
    auto refused = co_await DialTcp(Context::make(), destination(address));
    EXPECT_TRUE(errorOf(refused).starts_with("dial tcp " + address + ": ")) << errorOf(refused);

    // The address is the one that just failed, yet the expected kind is Cancelled: a context that
    // is cancelled beforehand decides the result, not the connection error.
    auto cancelled = Context::make();
    cancelled->cancel();
    auto result = co_await DialTcp(cancelled, destination(address));
    EXPECT_TRUE(failedWith(result, ErrorKind::Cancelled)) << errorOf(result);

    // Port 0 cannot be dialled. Only the failure is required here, not its wording.
    auto noPort = co_await DialTcp(Context::make(), Destination("127.0.0.1", 0));
    EXPECT_FALSE(noPort);
  }));
}

TEST(Destination, TextBracketsIPv6Hosts) {
  const struct {
    Destination destination;
    const char* text;
  } cases[] = {
      {Destination("example.com", 80), "example.com:80"},
      {Destination("2001:db8::1", 443), "[2001:db8::1]:443"},
      {Destination("fe80::1%eth0", 22), "[fe80::1%eth0]:22"},
      {Destination(Endpoint{asio::ip::make_address("192.0.2.1"), 80}), "192.0.2.1:80"},
      {Destination(Endpoint{asio::ip::make_address("2001:0DB8::0:1"), 443}), "[2001:db8::1]:443"},
      {Destination(Endpoint{asio::ip::make_address("::ffff:192.0.2.1"), 53}), "[::ffff:192.0.2.1]:53"},
  };
  // The zone in fe80::1%eth0 stays inside the brackets. An IPv4-mapped Endpoint keeps its dotted
  // tail and still counts as IPv6, so it gets brackets too.
  for (const auto& c : cases) EXPECT_EQ(c.destination.text(), c.text);
  EXPECT_EQ(joinHostPort("2001:db8::1", 443), "[2001:db8::1]:443");
  // The port may be given as text as well as a number, and an IPv4 host gets no brackets.
  EXPECT_EQ(joinHostPort("192.0.2.1", "80"), "192.0.2.1:80");
}

}  // namespace
}  // namespace vardel::protocol
