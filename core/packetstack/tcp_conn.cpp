/*
 * Turns lwIP's raw callbacks into a stream with at most one pending read and one pending write.
 * Arriving pbufs queue in rx_ until tryRead copies them into the reader's buffer, and tryWrite
 * copies the writer's bytes into lwIP's send buffer; onRecv and onSent retry whichever is waiting.
 * When a TcpPipe is attached, the same events pump the pipe instead. Errors, the deadline and
 * close all finish the pending handlers and wake the pipes. The facade at the end hops to the
 * network thread, where all of this state lives.
 */
#include "core/packetstack/tcp_conn.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "core/base/network_thread.h"
#include "core/packetstack/tcp_pipe.h"

extern "C" {
#include "lwip/tcp.h"
}

namespace vardel::packetstack {

namespace {
// lWIP takes 16-bit lengths.
constexpr std::size_t kMaxChunk = 0xFFFF;

// Handlers are posted, not called inline, so one that starts the next read or write can't re-enter
// an lwIP callback or tryRead halfway through.
void post(IoHandler h, error_code ec, std::size_t n) {
  asio::post(networkContext(), [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
}
}  // namespace

TcpState::TcpState() : deadlineTimer_(networkContext()) {}

TcpState::~TcpState() { dropReceived(); }

void TcpState::dropReceived() {
  for (pbuf* p : rx_) pbuf_free(p);
  rx_.clear();
  rxOffset_ = 0;
}

std::shared_ptr<TcpState> TcpState::attach(tcp_pcb* pcb) {
  std::shared_ptr<TcpState> s(new TcpState());
  s->pcb_ = pcb;
  // lwIP holds only a raw pointer to the state, so this self-reference keeps it alive; onRecv,
  // onError and close release it when the pcb goes.
  s->self_ = s;
  tcp_arg(pcb, s.get());
  tcp_recv(pcb, onRecv);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onError);
  return s;
}

err_t TcpState::onRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* s = static_cast<TcpState*>(arg);
  std::shared_ptr<TcpState> keep;
  if (p == nullptr) {
    s->eof_ = true;
    // Both directions are closed now: lwIP ends the connection on its own
    // and, once in TIME-WAIT, frees the pcb without telling anyone, so it
    // is let go here (what was received can still be read).
    if (s->writeClosed_) {
      s->detach();
      keep = std::move(s->self_);
    }
  } else {
    // Returning ERR_OK takes ownership of p, which is freed once read or in dropReceived. The
    // window stays reduced until tryRead reports the bytes as taken.
    s->rx_.push_back(p);
  }
  if (auto pipe = s->pipeOut_) {
    pipe->pump();
  } else {
    s->tryRead();
  }
  return ERR_OK;
}

err_t TcpState::onSent(void* arg, tcp_pcb*, u16_t) {
  auto* s = static_cast<TcpState*>(arg);
  if (auto pipe = s->pipeIn_) {
    pipe->pump();
  } else {
    s->tryWrite();
  }
  return ERR_OK;
}

void TcpState::onError(void* arg, err_t err) {
  auto* s = static_cast<TcpState*>(arg);
  s->pcb_ = nullptr;  // lwIP already freed it
  // self_ may be the last reference, so it is held until the function returns.
  auto keep = std::move(s->self_);
  // The last ACK of a close after the far end's: an end, not a failure.
  if (err == ERR_CLSD && s->eof_ && s->writeClosed_) {
    s->tryRead();
    s->tryWrite();
    s->wakePipes();
    return;
  }
  s->fail(err == ERR_RST ? asio::error::connection_reset : asio::error::connection_aborted);
}

void TcpState::fail(error_code ec) {
  // The first error sticks. Bytes already in rx_ can still be read before a later read sees it.
  if (!error_) error_ = ec;
  completeRead(error_, 0);
  completeWrite(error_, 0);
  wakePipes();
}

void TcpState::wakePipes() {
  // Copies: a pump that ends its pipe clears these.
  for (auto pipe : {pipeOut_, pipeIn_}) {
    if (pipe) pipe->pump();
  }
}

// Callers may use pcb_ after an empty result, since a null pcb_ yields broken_pipe.
error_code TcpState::writeError() const {
  if (closed_) return asio::error::operation_aborted;
  if (expired_) return asio::error::timed_out;
  if (error_) return error_;
  if (writeClosed_ || pcb_ == nullptr) return asio::error::broken_pipe;
  return {};
}

void TcpState::completeRead(error_code ec, std::size_t n) {
  if (!readHandler_) return;
  IoHandler h(std::move(*readHandler_));
  // The slot is emptied before the handler runs, so that handler can start another operation.
  readHandler_.reset();
  post(std::move(h), ec, n);
}

void TcpState::completeWrite(error_code ec, std::size_t n) {
  if (!writeHandler_) return;
  IoHandler h(std::move(*writeHandler_));
  writeHandler_.reset();
  post(std::move(h), ec, n);
}

void TcpState::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  readHandler_.emplace(std::move(handler));
  readBuf_ = buffer;
  tryRead();
}

void TcpState::tryRead() {
  if (!readHandler_) return;
  if (closed_) return completeRead(asio::error::operation_aborted, 0);
  if (expired_) return completeRead(asio::error::timed_out, 0);
  // Received data goes ahead of an error or eof, but not ahead of a close or an expired deadline.
  if (!rx_.empty() && readBuf_.size() > 0) {
    std::size_t n = 0;
    auto* out = static_cast<char*>(readBuf_.data());
    while (!rx_.empty() && n < readBuf_.size()) {
      pbuf* p = rx_.front();
      // With a 1000-byte buffer and pbufs of 600 and 700, the first is copied and freed, then 400
      // bytes of the second; rxOffset_ = 400 leaves 300 for the next read.
      const std::size_t want = std::min<std::size_t>({readBuf_.size() - n, p->tot_len - rxOffset_, kMaxChunk});
      const std::size_t got = pbuf_copy_partial(p, out + n, static_cast<u16_t>(want), static_cast<u16_t>(rxOffset_));
      n += got;
      rxOffset_ += got;
      if (rxOffset_ == p->tot_len) {
        pbuf_free(p);
        rx_.pop_front();
        rxOffset_ = 0;
      }
      if (got == 0) break;
    }
    // The window opens only once the reader took the bytes: back-pressure.
    for (std::size_t left = n; pcb_ != nullptr && left > 0;) {
      const auto step = static_cast<u16_t>(std::min(left, kMaxChunk));
      tcp_recved(pcb_, step);
      left -= step;
    }
    return completeRead({}, n);
  }
  if (error_) return completeRead(error_, 0);
  if (eof_) return completeRead(asio::error::eof, 0);
  // Otherwise the handler stays parked until onRecv or an ending completes it.
  if (readBuf_.size() == 0) return completeRead({}, 0);
}

void TcpState::writeSome(asio::const_buffer buffer, IoHandler handler) {
  writeHandler_.emplace(std::move(handler));
  writeBuf_ = buffer;
  tryWrite();
}

// Completes with a short count when the send buffer fills: for 10000 bytes and room for 6000, the
// handler gets 6000 and the caller must write the rest. The copy flag lets the caller reuse its
// buffer from then on.
void TcpState::tryWrite() {
  if (!writeHandler_) return;
  if (auto ec = writeError()) return completeWrite(ec, 0);
  if (writeBuf_.size() == 0) return completeWrite({}, 0);
  std::size_t done = 0;
  const auto* data = static_cast<const char*>(writeBuf_.data());
  while (done < writeBuf_.size()) {
    const std::size_t room = std::min<std::size_t>(tcp_sndbuf(pcb_), kMaxChunk);
    const std::size_t n = std::min(room, writeBuf_.size() - done);
    if (n == 0) break;
    const bool more = done + n < writeBuf_.size();
    if (tcp_write(pcb_, data + done, static_cast<u16_t>(n),
                  TCP_WRITE_FLAG_COPY | (more ? TCP_WRITE_FLAG_MORE : 0)) != ERR_OK) {
      break;
    }
    done += n;
  }
  if (done == 0) {
    tcp_output(pcb_);
    return;  // wait for onSent to free room
  }
  tcp_output(pcb_);
  completeWrite({}, done);
}

bool TcpState::closeWrite() {
  if (pcb_ == nullptr || writeClosed_) return pcb_ != nullptr;
  writeClosed_ = true;
  tcp_shutdown(pcb_, 0, 1);
  return true;
}

void TcpState::detach() {
  if (pcb_ == nullptr) return;
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
  pcb_ = nullptr;
}

void TcpState::close() {
  if (closed_) return;
  closed_ = true;
  deadlineTimer_.cancel();
  auto keep = std::move(self_);
  if (tcp_pcb* pcb = pcb_) {
    // Detached first, because tcp_abort would otherwise call onError on a state already closing.
    detach();
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  dropReceived();
  completeRead(asio::error::operation_aborted, 0);
  completeWrite(asio::error::operation_aborted, 0);
  wakePipes();
}

void TcpState::setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  deadlineTimer_.cancel();
  // No deadline also clears an earlier expiry, so reads and writes can go on.
  expired_ = deadline && *deadline <= std::chrono::steady_clock::now();
  if (expired_) {
    completeRead(asio::error::timed_out, 0);
    completeWrite(asio::error::timed_out, 0);
    wakePipes();
    return;
  }
  if (!deadline) return;
  deadlineTimer_.expires_at(*deadline);
  // A weak reference, so a distant deadline doesn't keep a finished connection's state alive.
  deadlineTimer_.async_wait([weak = weak_from_this()](error_code ec) {
    auto s = weak.lock();
    if (ec || !s) return;
    s->expired_ = true;
    s->completeRead(asio::error::timed_out, 0);
    s->completeWrite(asio::error::timed_out, 0);
    s->wakePipes();
  });
}

TcpConn::executor_type TcpConn::get_executor() { return networkContext().get_executor(); }

void TcpConn::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  state_->readSome(buffer, std::move(handler));
}

void TcpConn::writeSome(asio::const_buffer buffer, IoHandler handler) {
  state_->writeSome(buffer, std::move(handler));
}

void TcpConn::Close() {
  if (onNetworkThread()) return state_->close();
  // The task holds its own reference to the state, as the destructor also comes through here and
  // the TcpConn may be gone when it runs.
  asio::post(networkContext(), [s = state_] { s->close(); });
}

bool TcpConn::CloseWrite() {
  return runOnNetwork([s = state_] { return s->closeWrite(); });
}

void TcpConn::SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (onNetworkThread()) return state_->setDeadline(deadline);
  asio::post(networkContext(), [s = state_, deadline] { s->setDeadline(deadline); });
}

}  // namespace vardel::packetstack
