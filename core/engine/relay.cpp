// The relay of intercepted TCP connections: a CONNECT tunnel per
// connection, or DNS over TCP answered through DNS over HTTPS for port 53.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/base/cleanup.h"
#include "core/base/network_thread.h"
#include "core/engine/session.h"
#include "core/packetstack/tcp_conn.h"
#include "core/packetstack/tcp_pipe.h"
#include "core/protocol/dns_tcp.h"

namespace vardel::engine {

namespace {
constexpr std::size_t kCopyBuffer = 32 * 1024;
// Connections to this port are DNS queries, answered here.
constexpr std::uint16_t kDnsPort = 53;

struct CopyResult {
  std::uint64_t bytes = 0;
  error_code error;  // empty at the end of the stream
};

// How a source's end shows in the relay's events.
error_code readFailure(error_code end) {
  // The relay closing the client side at the end of the download shows
  // as an aborted read: that is an end, not a failure.
  return end == asio::error::eof || end == asio::error::operation_aborted ? error_code{} : end;
}

// Copies until the source ends or a read or write fails.
asio::awaitable<CopyResult> copy(Stream& from, Stream& to) {
  std::vector<char> buf(kCopyBuffer);
  CopyResult r;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      r.bytes += m;
      if (wec) {
        r.error = wec;
        break;
      }
    }
    if (rec) {
      r.error = readFailure(rec);
      break;
    }
  }
  co_return r;
}

// Both ends are connections of the packet stacks: the bytes move from one
// pcb to the other on the network thread, with no buffer and no round per
// chunk (see Pipe), and end as copy's would.
struct Splice {
  packetstack::TcpConn* client;
  packetstack::TcpConn* tunnel;
  explicit operator bool() const { return client != nullptr && tunnel != nullptr; }
};

Splice spliceOf(Stream& client, Stream& tunnel) {
  return {dynamic_cast<packetstack::TcpConn*>(&client.carrier()),
          dynamic_cast<packetstack::TcpConn*>(&tunnel.carrier())};
}

asio::awaitable<CopyResult> pipe(packetstack::TcpConn& from, packetstack::TcpConn& to, std::string ahead) {
  const packetstack::PipeResult r = co_await packetstack::Pipe(from, to, std::move(ahead));
  co_return CopyResult{.bytes = r.bytes, .error = r.writeError ? r.writeError : readFailure(r.readEnd)};
}
}  // namespace

void Session::relay(StreamPtr conn, Endpoint to) {
  // The flow's text, made once: the CONNECT request and its events show it.
  auto destination = std::make_shared<const Destination>(to);
  // A relay that throws has unwound by the time the handler runs: its
  // connections are closed and its slot is free; only the event is left.
  auto onException = [self = shared_from_this(), destination](const Error& e) {
    self->note(fmt::format("TCP {}: exception: {}", destination->text(), e.message()));
  };
  spawnGuarded(
      networkContext(),
      [self = shared_from_this(), conn = std::move(conn), destination = std::move(destination)]() mutable {
        return self->relayTask(std::move(conn), std::move(destination));
      },
      std::move(onException));
}

asio::awaitable<void> Session::relayTask(StreamPtr conn, std::shared_ptr<const Destination> destination) {
  if (!track(conn.get())) co_return;
  Cleanup cleanup;
  cleanup.add([&] { untrack(conn.get()); });
  if (!takeSlot()) co_return;  // closed at once, no event
  cleanup.add([&] { giveSlot(); });
  conn->SetDeadline(std::chrono::steady_clock::now() + options_.relayLife);

  if (destination->port() == kDnsPort) {
    co_await dnsOverTcp(*conn);
  } else {
    co_await tunnel(*conn, *destination);
  }
}

asio::awaitable<void> Session::dnsOverTcp(Stream& conn) {
  co_await protocol::ServeDnsOverTcp(conn, [this](std::vector<std::uint8_t> query) { return dns(std::move(query)); });
}

asio::awaitable<void> Session::tunnel(Stream& conn, const Destination& destination) {
  auto tunnel = co_await dial(Context::withTimeout(ctx_, options_.tunnelSetup), destination);
  if (!tunnel) co_return;  // dial recorded the event
  StreamPtr up = std::move(*tunnel);
  if (!track(up.get())) co_return;
  Cleanup cleanup;
  cleanup.add([&] { untrack(up.get()); });
  up->SetDeadline(std::chrono::steady_clock::now() + options_.relayLife);
  const Splice splice = spliceOf(conn, *up);
  // The answer's read-ahead goes first into the client once the download
  // bypasses the tunnel's buffer.
  std::string ahead = splice ? up->takeReadAhead() : std::string();

  // Upload in a task of its own; its end half-closes the tunnel so the
  // answer keeps flowing. It refers to both streams, so this frame, which
  // owns them, ends only after the upload has, however either ends.
  auto uploadDone = std::make_shared<asio::steady_timer>(networkContext(), asio::steady_timer::time_point::max());
  auto finished = std::make_shared<bool>(false);
  Stream* upRaw = up.get();
  spawnGuarded(
      networkContext(),
      [this, &conn, &destination, upRaw, splice, uploadDone, finished,
       keep = shared_from_this()]() -> asio::awaitable<void> {
        const CopyResult r = splice ? co_await pipe(*splice.client, *splice.tunnel, {}) : co_await copy(conn, *upRaw);
        {
          std::lock_guard lock(mu_);
          counters_.uploaded += r.bytes;
        }
        if (r.error) note(fmt::format("TCP upload {}: {}", destination.text(), r.error.message()));
        upRaw->CloseWrite();
        *finished = true;
        uploadDone->cancel();
      },
      [this, &conn, &destination, upRaw, uploadDone, finished, keep = shared_from_this()](const Error& e) {
        note(fmt::format("TCP upload {}: exception: {}", destination.text(), e.message()));
        conn.Close();
        upRaw->Close();
        *finished = true;
        uploadDone->cancel();
      });

  std::exception_ptr failed;
  try {
    const CopyResult r =
        splice ? co_await pipe(*splice.tunnel, *splice.client, std::move(ahead)) : co_await copy(*up, conn);
    {
      std::lock_guard lock(mu_);
      counters_.downloaded += r.bytes;
    }
    if (r.error) note(fmt::format("TCP download {}: {}", destination.text(), r.error.message()));
  } catch (...) {
    failed = std::current_exception();  // rethrown once the upload is over
  }
  // The download's end ends the relay: the client side is closed, not
  // half-closed.
  conn.Close();
  up->Close();
  if (!*finished) {
    error_code ignored;
    co_await uploadDone->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace vardel::engine
