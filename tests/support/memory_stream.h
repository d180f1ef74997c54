// An in-memory stream pair for tests: what one end writes, the other reads.
// Single-threaded on one io_context; half-close, close and deadlines behave
// like a TCP connection's.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/base/stream.h"

namespace vardel::testing {

class MemoryStream final : public Stream {
 public:
  // Bytes before `head` were read already; copies are whole-block, which
  // keeps fuzzing with large inputs fast under the sanitizers.
  struct Pipe {
    std::string bytes;
    std::size_t head = 0;
    bool eof = false;
    MemoryStream* reader = nullptr;
  };

  static std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> pair(asio::io_context& io) {
    auto ab = std::make_shared<Pipe>(), ba = std::make_shared<Pipe>();
    auto a = std::unique_ptr<MemoryStream>(new MemoryStream(io, ba, ab));
    auto b = std::unique_ptr<MemoryStream>(new MemoryStream(io, ab, ba));
    return {std::move(a), std::move(b)};
  }
  ~MemoryStream() override { Close(); }

  executor_type get_executor() override { return io_.get_executor(); }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    in_->reader = nullptr;
    out_->eof = true;
    wake(out_);
    if (pending_) complete(asio::error::operation_aborted, 0);
  }
  bool CloseWrite() override {
    out_->eof = true;
    wake(out_);
    return true;
  }
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> d) override { deadline_ = d; }

 protected:
  void readSome(asio::mutable_buffer b, IoHandler h) override {
    pendingBuf_ = b;
    pending_.emplace(std::move(h));
    in_->reader = this;
    asio::post(io_, [this] { tryRead(); });
  }
  void writeSome(asio::const_buffer b, IoHandler h) override {
    error_code ec;
    std::size_t n = 0;
    if (closed_ || out_->eof) {
      ec = asio::error::broken_pipe;
    } else {
      out_->bytes.append(static_cast<const char*>(b.data()), b.size());
      n = b.size();
      wake(out_);
    }
    asio::post(io_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

 private:
  MemoryStream(asio::io_context& io, std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : io_(io), in_(std::move(in)), out_(std::move(out)) {}

  // The reader is looked up again when the wake runs: it may be gone.
  static void wake(const std::shared_ptr<Pipe>& p) {
    if (p->reader) {
      asio::post(p->reader->io_, [p] {
        if (p->reader) p->reader->tryRead();
      });
    }
  }
  void tryRead() {
    if (!pending_) return;
    if (closed_) return complete(asio::error::operation_aborted, 0);
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return complete(asio::error::timed_out, 0);
    if (Pipe& in = *in_; in.head < in.bytes.size()) {
      const std::size_t n = std::min(pendingBuf_.size(), in.bytes.size() - in.head);
      std::memcpy(pendingBuf_.data(), in.bytes.data() + in.head, n);
      in.head += n;
      if (in.head == in.bytes.size()) {
        in.bytes.clear();
        in.head = 0;
      } else if (in.head >= 65536 && in.head * 2 >= in.bytes.size()) {
        in.bytes.erase(0, in.head);  // a reader behind a steady writer
        in.head = 0;
      }
      return complete({}, n);
    }
    if (in_->eof) return complete(asio::error::eof, 0);
  }
  void complete(error_code ec, std::size_t n) {
    IoHandler h(std::move(*pending_));
    pending_.reset();
    asio::post(io_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  asio::io_context& io_;
  std::shared_ptr<Pipe> in_, out_;
  std::optional<IoHandler> pending_;  // see IoHandler on assignment
  asio::mutable_buffer pendingBuf_;
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace vardel::testing
