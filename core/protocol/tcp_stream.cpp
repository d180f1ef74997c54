/*
 * Wraps a connected TCP socket as a Stream with deadlines, and dials such sockets by address or
 * name. The socket, its timer and its flags sit in a shared State that pending operations keep
 * alive, so the stream object may be destroyed before they complete. Close and SetDeadline
 * dispatch to the socket's executor, where the State is changed; reads and writes are started
 * directly and must be called there. A passed deadline cancels pending operations and makes new
 * ones fail until another deadline is set.
 */
#include "core/protocol/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "core/base/cancel_watch.h"
#include "core/base/io_error.h"

namespace vardel::protocol {

using asio::ip::tcp;

// Everything the socket's pending operations and the deadline timer touch;
// it lives until the last of them has completed.
struct TcpSocketStream::State : std::enable_shared_from_this<State> {
  explicit State(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  bool onThread() {
    // target() gives null when the executor is not a plain io_context one; the answer is then
    // false and callers take the posting path.
    auto* io = socket.get_executor().target<asio::io_context::executor_type>();
    return io != nullptr && io->running_in_this_thread();
  }
  void close() {
    // Close may come again from the destructor, so a second call does nothing.
    if (closed) return;
    closed = true;
    timer.cancel();
    error_code ignored;
    socket.close(ignored);
  }
  void setDeadline(std::optional<Clock::time_point> deadline) {
    // Cancelling cannot recall a timer handler that is already queued with success. The new number
    // makes such a handler see that its deadline was replaced.
    ++generation;
    timer.cancel();
    // Also clears an earlier expiry: a later deadline, or none, makes the stream usable again.
    expired = deadline && *deadline <= Clock::now();
    error_code ignored;
    if (expired) {
      socket.cancel(ignored);
      return;
    }
    if (!deadline || closed) return;
    timer.expires_at(*deadline);
    // The weak pointer keeps a distant deadline from holding the socket's state alive.
    timer.async_wait([weak = weak_from_this(), gen = generation](error_code ec) {
      auto self = weak.lock();
      if (!self || ec || gen != self->generation) return;
      self->expired = true;
      error_code ignored;
      self->socket.cancel(ignored);
    });
  }
  // A pending operation that ended because the deadline passed reports
  // timed_out rather than operation_aborted.
  error_code adjust(error_code ec) const {
    // A cancelled operation reports operation_aborted in either case; `closed` takes precedence,
    // so closing after the deadline is not reported as a timeout.
    if (ec == asio::error::operation_aborted && expired && !closed) return asio::error::timed_out;
    return ec;
  }

  tcp::socket socket;
  asio::steady_timer timer;
  bool closed = false;
  bool expired = false;
  std::uint64_t generation = 0;
};

TcpSocketStream::TcpSocketStream(tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

TcpSocketStream::~TcpSocketStream() { Close(); }

Stream::executor_type TcpSocketStream::get_executor() { return state_->socket.get_executor(); }

void TcpSocketStream::Close() {
  // The lambda holds the state, so this also works from the destructor, even when the close runs
  // later on another thread.
  asio::dispatch(state_->socket.get_executor(), [s = state_] { s->close(); });
}

// On the socket's thread the result is that of the shutdown itself; from elsewhere true means only
// that the shutdown was queued.
bool TcpSocketStream::CloseWrite() {
  if (state_->onThread()) {
    if (state_->closed) return false;
    error_code ec;
    state_->socket.shutdown(tcp::socket::shutdown_send, ec);
    return !ec;
  }
  asio::post(state_->socket.get_executor(), [s = state_] {
    error_code ignored;
    if (!s->closed) s->socket.shutdown(tcp::socket::shutdown_send, ignored);
  });
  return true;
}

void TcpSocketStream::SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  asio::dispatch(state_->socket.get_executor(), [s = state_, deadline] { s->setDeadline(deadline); });
}

void TcpSocketStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  auto& s = *state_;
  // The deadline's cancel reached only operations pending at that time, so later ones are refused
  // here. The handler is posted so that it does not run inside this call.
  if (s.expired && !s.closed) {
    asio::post(s.socket.get_executor(),
               [h = std::move(handler)]() mutable { std::move(h)(asio::error::timed_out, 0); });
    return;
  }
  // `self` keeps the socket alive until the handler has run.
  s.socket.async_read_some(buffer, [self = state_, h = std::move(handler)](error_code ec, std::size_t n) mutable {
    std::move(h)(self->adjust(ec), n);
  });
}

void TcpSocketStream::writeSome(asio::const_buffer buffer, IoHandler handler) {
  auto& s = *state_;
  if (s.expired && !s.closed) {
    asio::post(s.socket.get_executor(),
               [h = std::move(handler)]() mutable { std::move(h)(asio::error::timed_out, 0); });
    return;
  }
  s.socket.async_write_some(buffer, [self = state_, h = std::move(handler)](error_code ec, std::size_t n) mutable {
    std::move(h)(self->adjust(ec), n);
  });
}

asio::awaitable<Result<StreamPtr>> DialTcp(ContextPtr ctx, Destination to) {
  auto executor = co_await asio::this_coro::executor;
  const std::string& address = to.text();
  if (ctx) {
    if (auto err = ctx->err()) co_return fail(*err);
  }

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const auto ip = asio::ip::make_address(to.host(), ec);
  if (!ec) {
    endpoints.emplace_back(ip, to.port());
  } else {
    tcp::resolver resolver(executor);
    CancelWatch watch(ctx, executor, [&resolver] { resolver.cancel(); });
    auto [rec, results] =
        co_await resolver.async_resolve(to.host(), std::to_string(to.port()), asio::as_tuple(asio::use_awaitable));
    watch.disarm();
    // The context is checked before the resolver's error, since a cancelled lookup would otherwise
    // appear as a plain abort.
    if (ctx) {
      if (auto err = ctx->err()) co_return fail(*err);
    }
    if (rec) co_return fail(errorf("dial tcp %s: %w", address, ioError(rec)));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return fail(errorf("dial tcp %s: no suitable address found", address));

  tcp::socket socket(executor);
  CancelWatch watch(ctx, executor, [&socket] {
    error_code ignored;
    socket.close(ignored);
  });
  // Tries the endpoints in order until one connects; the error is that of the last attempt.
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  watch.disarm();
  if (ctx) {
    if (auto err = ctx->err()) co_return fail(*err);
  }
  if (cec) co_return fail(errorf("dial tcp %s: %w", address, ioError(cec)));
  // Small writes go out at once instead of waiting to be merged. A failure is ignored, as the
  // connection works without it.
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::make_unique<TcpSocketStream>(std::move(socket));
}

asio::awaitable<Result<StreamPtr>> DialTcpEndpoint(ContextPtr ctx, Endpoint to) {
  return DialTcp(std::move(ctx), Destination(to));
}

}  // namespace vardel::protocol
