#include "core/packetstack/tcp_pipe.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/network_thread.h"
#include "core/packetstack/tcp_conn.h"

extern "C" {
#include "lwip/tcp.h"
}

namespace vardel::packetstack {

namespace {
// lwIP takes 16-bit lengths.
constexpr std::size_t kMaxChunk = 0xFFFF;
}  // namespace

TcpPipe::TcpPipe(std::shared_ptr<TcpState> from, std::shared_ptr<TcpState> to, std::string ahead, Handler done)
    : from_(std::move(from)), to_(std::move(to)), ahead_(std::move(ahead)), done_(std::move(done)) {}

void TcpPipe::start() {
  from_->pipeOut_ = shared_from_this();
  to_->pipeIn_ = shared_from_this();
  pump();
}

void TcpPipe::pump() {
  if (!done_) return;
  TcpState& from = *from_;
  // As a read would: a closed or expired source ends at once, whatever it
  // still holds.
  if (from.closed_) return finish(asio::error::operation_aborted, {});
  if (from.expired_) return finish(asio::error::timed_out, {});
  if (auto ec = move()) return finish({}, ec);
  if (aheadTaken_ < ahead_.size() || !from.rx_.empty()) return;  // the sink's onSent calls again
  if (from.error_) return finish(from.error_, {});
  if (from.eof_) return finish(asio::error::eof, {});
}

error_code TcpPipe::move() {
  TcpState& from = *from_;
  TcpState& to = *to_;
  std::size_t received = 0;  // of the source's own bytes, given back to its window below
  bool wrote = false;
  error_code failed;
  while (aheadTaken_ < ahead_.size() || !from.rx_.empty()) {
    if ((failed = to.writeError())) break;
    const std::size_t room = std::min<std::size_t>(tcp_sndbuf(to.pcb_), kMaxChunk);
    if (room == 0) break;
    // The next contiguous run of bytes: the read-ahead first, then the
    // received pbufs, one piece of a chain at a time.
    const char* data;
    std::size_t len;
    const bool fromAhead = aheadTaken_ < ahead_.size();
    if (fromAhead) {
      data = ahead_.data() + aheadTaken_;
      len = ahead_.size() - aheadTaken_;
    } else {
      pbuf* q = from.rx_.front();
      std::size_t offset = from.rxOffset_;
      while (offset >= q->len) {
        offset -= q->len;
        q = q->next;
      }
      data = static_cast<const char*>(q->payload) + offset;
      len = q->len - offset;
    }
    const std::size_t n = std::min(len, room);
    // Only the last piece of what waits goes out with PSH.
    const bool more = n < len || from.rx_.size() > 1 || (fromAhead && !from.rx_.empty());
    const err_t err = tcp_write(to.pcb_, data, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY | (more ? TCP_WRITE_FLAG_MORE : 0));
    if (err == ERR_MEM) break;  // the send queue is full: onSent comes back
    if (err != ERR_OK) {
      failed = asio::error::broken_pipe;
      break;
    }
    wrote = true;
    result_.bytes += n;
    if (fromAhead) {
      aheadTaken_ += n;
      continue;
    }
    received += n;
    from.rxOffset_ += n;
    if (pbuf* p = from.rx_.front(); from.rxOffset_ == p->tot_len) {
      pbuf_free(p);
      from.rx_.pop_front();
      from.rxOffset_ = 0;
    }
  }
  if (to.pcb_ != nullptr && (wrote || !failed)) tcp_output(to.pcb_);
  // The source's window opens by what the sink took, no more.
  for (std::size_t left = received; from.pcb_ != nullptr && left > 0;) {
    const auto step = static_cast<u16_t>(std::min(left, kMaxChunk));
    tcp_recved(from.pcb_, step);
    left -= step;
  }
  return failed;
}

void TcpPipe::finish(error_code readEnd, error_code writeError) {
  if (from_->pipeOut_.get() == this) from_->pipeOut_.reset();
  if (to_->pipeIn_.get() == this) to_->pipeIn_.reset();
  result_.readEnd = readEnd;
  result_.writeError = writeError;
  Handler h(std::move(*done_));
  done_.reset();
  asio::post(networkContext(), [h = std::move(h), r = result_]() mutable { std::move(h)(r); });
}

asio::awaitable<PipeResult> Pipe(TcpConn& from, TcpConn& to, std::string ahead) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(PipeResult)>(
      [&](auto handler) {
        auto pipe = std::make_shared<TcpPipe>(from.state(), to.state(), std::move(ahead),
                                              TcpPipe::Handler(std::move(handler)));
        pipe->start();
      },
      asio::use_awaitable);
}

}  // namespace vardel::packetstack
