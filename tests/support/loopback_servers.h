// Small servers on 127.0.0.1 for protocol tests, all on the test's own
// io_context: an HTTPS server (Beast over asio::ssl) with a handler per
// request, and a CONNECT proxy that splices to a loopback port. Each keeps
// its state in a shared object so that stop() ends every coroutine it runs.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_pki.h"

namespace vardel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Awaits with this return a tuple that starts with the error code instead of throwing, so a closed
// socket ends a coroutine by a plain co_return.
inline constexpr auto use = asio::as_tuple(asio::use_awaitable);

// Port 0 lets the system choose a free port, which is read back from local_endpoint(). The
// acceptor is already listening when it is returned, so a client may connect before the first
// async_accept.
inline tcp::acceptor loopbackAcceptor(asio::any_io_executor ex) {
  return tcp::acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// Runs `body` on `io` until it finishes (or `limit` passes); true when it
// finished.
inline bool runCoroutine(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
  // `body` is held here for the whole run: a lambda coroutine reads its captures from the lambda
  // object, not from its own frame.
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    // Servers on the same context keep an accept pending, so without this run_for would go on
    // until the limit. A stopped context needs restart() before it can run again.
    io.stop();
  });
  io.run_for(limit);
  // Brings an exception from the coroutine out into the calling test.
  if (failure) std::rethrow_exception(failure);
  return done;
}

inline asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use);
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Each connection runs as its own coroutine holding the shared State, which may therefore outlive
// the server object. State has no lock: the test and the coroutines must use it from one thread at
// a time.
class HttpsServer {
 public:
  using Handler = std::function<Response(const Request&)>;
  // `handshake` is read once per connection, the other switches after each request, so a test can
  // change them between requests. `silent` wins over `raw`, and `raw` over `handler`.
  struct State {
    explicit State(asio::any_io_executor ex) : acceptor(loopbackAcceptor(ex)), tls(asio::ssl::context::tls_server) {}
    tcp::acceptor acceptor;
    asio::ssl::context tls;
    Handler handler;
    bool handshake = true;        // false: accept TCP and never answer
    bool closeAfterEach = false;  // close after each answer without saying so
    bool silent = false;          // read requests and never answer
    // Set: these bytes go out instead of an answer, and the connection
    // closes (answers cut short, or no HTTP at all).
    std::function<std::string(const Request&)> raw;
    // Counts TCP connections, including those whose handshake fails; `requests` counts only
    // requests read in full.
    int accepted = 0;
    int requests = 0;
    std::vector<std::string> serverNames;  // SNI of each handshake ("" without)
    std::vector<Request> received;
    std::list<std::weak_ptr<tcp::socket>> sockets;
  };

  HttpsServer(asio::any_io_executor ex, const KeyAndCert& identity, Handler handler)
      : state_(std::make_shared<State>(ex)) {
    state_->handler = std::move(handler);
    state_->tls.use_certificate_chain(asio::buffer(identity.certPem));
    state_->tls.use_private_key(asio::buffer(identity.keyPem), asio::ssl::context::pem);
    asio::co_spawn(ex, accept(state_), asio::detached);
  }
  ~HttpsServer() { stop(); }

  // Asks the open acceptor, so port() and url() throw once stop() has closed it.
  unsigned short port() const { return state_->acceptor.local_endpoint().port(); }
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port()) + path;
  }
  State& state() { return *state_; }
  // Closing makes the pending waits fail, and the coroutines return when the context next runs
  // them. A second call, as from the destructor after a test's own, does no harm.
  void stop() {
    error_code ignored;
    state_->acceptor.close(ignored);
    for (auto& weak : state_->sockets) {
      if (auto s = weak.lock()) s->close(ignored);
    }
  }

 private:
  static asio::awaitable<void> accept(std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, socket] = co_await state->acceptor.async_accept(use);
      if (ec) co_return;
      ++state->accepted;
      asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), state->tls);
    // Remember the socket so that stop() can end this coroutine; the entry
    // expires with this frame.
    auto keep = std::make_shared<int>(0);
    // This pointer shares the count of `keep` but points at the socket inside the stream. When the
    // frame ends `keep` goes first, so lock() gives null and not a dead socket.
    state->sockets.push_back(std::shared_ptr<tcp::socket>(keep, &stream.next_layer()));
    if (!state->handshake) {
      char data[1024];
      for (;;) {
        // Reads and drops what the client sends, so that its close, or stop(), is noticed.
        auto [ec, n] = co_await stream.next_layer().async_read_some(asio::buffer(data), use);
        if (ec) co_return;
      }
    }
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use);
    if (hec) co_return;
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    state->serverNames.push_back(sni ? sni : "");
    // Lives across requests, since a read may already take in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      Request request;
      auto [ec, n] = co_await http::async_read(stream, buffer, request, use);
      if (ec) co_return;
      ++state->requests;
      state->received.push_back(request);
      if (state->silent) {
        char data[1024];
        for (;;) {
          auto [rec, m] = co_await stream.async_read_some(asio::buffer(data), use);
          if (rec) co_return;
        }
      }
      if (state->raw) {
        // The string from raw() is a temporary that lasts until the end of this co_await
        // expression; a buffer made on a line of its own would dangle.
        co_await asio::async_write(stream, asio::buffer(state->raw(request)), use);
        break;
      }
      Response response = state->handler(request);
      response.version(11);
      if (!request.keep_alive()) response.keep_alive(false);
      // Sets Content-Length from the body, so it must come after the handler has filled it.
      response.prepare_payload();
      auto [wec, m] = co_await http::async_write(stream, response, use);
      if (wec || !response.keep_alive()) break;
      // The answer has gone out as keep-alive, so the client finds the connection closed only
      // afterwards.
      if (state->closeAfterEach) break;
    }
    error_code ignored;
    // Closes TCP without a TLS close_notify, so the client sees the stream cut off.
    stream.next_layer().close(ignored);
  }

  std::shared_ptr<State> state_;
};

inline Response makeResponse(http::status status, std::string body = {},
                             std::vector<std::pair<std::string, std::string>> fields = {}) {
  Response r(status, 11);
  r.body() = std::move(body);
  // set() replaces, so of two fields with the same name the last one stays.
  for (auto& [k, v] : fields) r.set(k, v);
  return r;
}

// A CONNECT proxy that answers 200 and splices every tunnel to 127.0.0.1 at
// the port of the destination it was asked for.
class SpliceProxy {
 public:
  struct State {
    explicit State(asio::any_io_executor ex) : acceptor(loopbackAcceptor(ex)) {}
    tcp::acceptor acceptor;
    std::vector<std::string> destinations;
    std::list<std::weak_ptr<tcp::socket>> sockets;
  };

  explicit SpliceProxy(asio::any_io_executor ex) : state_(std::make_shared<State>(ex)) {
    asio::co_spawn(ex, accept(state_), asio::detached);
  }
  ~SpliceProxy() { stop(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port()); }
  State& state() { return *state_; }
  void stop() {
    error_code ignored;
    state_->acceptor.close(ignored);
    for (auto& weak : state_->sockets) {
      if (auto s = weak.lock()) s->close(ignored);
    }
  }

 private:
  static asio::awaitable<void> accept(std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, socket] = co_await state->acceptor.async_accept(use);
      if (ec) co_return;
      asio::co_spawn(state->acceptor.get_executor(),
                     tunnel(state, std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }
  // Copies one direction. At the end it shuts down only the sending side of `to`, so the other
  // direction can still finish; the shared pointers keep both sockets until both pumps are done.
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char data[16384];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(data), use);
      if (ec) break;
      auto [wec, m] = co_await asio::async_write(*to, asio::buffer(data, n), use);
      if (wec) break;
    }
    error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }
  static asio::awaitable<void> tunnel(std::shared_ptr<State> state, std::shared_ptr<tcp::socket> client) {
    // Registered before the first wait, so stop() also ends a tunnel whose request has not
    // arrived; `upstream` is registered before its connect for the same reason.
    state->sockets.push_back(client);
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(head), "\r\n\r\n", use);
    if (ec) co_return;
    // "CONNECT " is 8 characters. In "CONNECT example.com:443 HTTP/1.1" the next space is at 23,
    // so 15 characters are taken: "example.com:443".
    const auto target = head.substr(8, head.find(' ', 8) - 8);  // "CONNECT <target> HTTP/1.1"
    state->destinations.push_back(target);
    auto upstream = std::make_shared<tcp::socket>(client->get_executor());
    state->sockets.push_back(upstream);
    // Searching from the right passes over the colons of an IPv6 host: "[2001:db8::1]:443" gives
    // 443. The host is only recorded, not dialled.
    const auto port = static_cast<unsigned short>(std::stoi(target.substr(target.rfind(':') + 1)));
    auto [cec] = co_await upstream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use);
    if (cec) {
      co_await asio::async_write(*client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), use);
      co_return;
    }
    co_await asio::async_write(*client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), use);
    // One direction runs on its own and the other in this coroutine, so neither waits for the
    // other.
    asio::co_spawn(client->get_executor(), pump(upstream, client), asio::detached);
    co_await pump(client, upstream);
  }

  std::shared_ptr<State> state_;
};

}  // namespace vardel::testing
