// Stream connections. Every byte stream of the engine (a packet stack's TCP
// connection, the CONNECT tunnel) is a `Stream`: it models Asio's
// AsyncReadStream and AsyncWriteStream, so asio::async_read, asio::ssl::stream
// and Beast work over it unchanged. Deadlines end pending and later
// operations with asio::error::timed_out.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vardel {

namespace asio = boost::asio;
using boost::system::error_code;

// Boost 1.81's move assignment of any_completion_handler wraps the handler in
// itself and recurses without end: hold pending handlers in std::optional
// and use emplace/reset, never assignment.
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

class Stream {
 public:
  using executor_type = asio::any_io_executor;
  virtual ~Stream() = default;

  virtual executor_type get_executor() = 0;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { readSome(b, IoHandler(std::move(handler))); },
        token, firstBuffer(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) { writeSome(b, IoHandler(std::move(handler))); },
        token, firstConstBuffer(buffers));
  }

  // Ends both directions; pending operations complete with
  // operation_aborted. Idempotent.
  virtual void Close() = 0;
  // Ends the sending side while reading goes on. Streams that cannot
  // half-close answer false.
  virtual bool CloseWrite() { return false; }
  // A point in time after which reads and writes fail with timed_out;
  // nothing clears it.
  virtual void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;

  // For a relay that moves bytes below this interface (packet stack to
  // packet stack): the stream that carries this one's bytes, itself unless
  // this one only wraps another.
  virtual Stream& carrier() { return *this; }
  // The bytes read ahead of the carrier and not yet read here; they are
  // handed over, and reads here no longer return them.
  virtual std::string takeReadAhead() { return {}; }

 protected:
  // One operation of each kind at a time, as Asio's stream rules allow.
  virtual void readSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void writeSome(asio::const_buffer buffer, IoHandler handler) = 0;

 private:
  template <class Seq>
  static asio::mutable_buffer firstBuffer(const Seq& s) {
    for (auto it = asio::buffer_sequence_begin(s); it != asio::buffer_sequence_end(s); ++it) {
      if (asio::mutable_buffer b(*it); b.size() > 0) return b;
    }
    return {};
  }
  template <class Seq>
  static asio::const_buffer firstConstBuffer(const Seq& s) {
    for (auto it = asio::buffer_sequence_begin(s); it != asio::buffer_sequence_end(s); ++it) {
      if (asio::const_buffer b(*it); b.size() > 0) return b;
    }
    return {};
  }
};

using StreamPtr = std::unique_ptr<Stream>;

}  // namespace vardel
