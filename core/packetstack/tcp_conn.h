// A TCP connection of the packet stack as a Stream. The lwIP pcb and every
// callback live on the network thread; Close, CloseWrite and SetDeadline may
// be called from any thread and hop there.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <optional>

#include "core/base/stream.h"

struct tcp_pcb;
struct pbuf;

namespace vardel::packetstack {

class TcpPipe;

// The state shared by lwIP's callbacks and the Stream facade. It keeps
// itself alive while it has a pcb.
class TcpState : public std::enable_shared_from_this<TcpState> {
 public:
  // Takes a pcb (connecting or accepted) and installs the callbacks.
  static std::shared_ptr<TcpState> attach(tcp_pcb* pcb);
  ~TcpState();

  void readSome(asio::mutable_buffer buffer, IoHandler handler);
  void writeSome(asio::const_buffer buffer, IoHandler handler);
  void close();
  bool closeWrite();
  void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  bool isOpen() const { return pcb_ != nullptr; }

  // lwIP callbacks
  static signed char onRecv(void* arg, tcp_pcb* pcb, pbuf* p, signed char err);
  static signed char onSent(void* arg, tcp_pcb* pcb, unsigned short len);
  static void onError(void* arg, signed char err);

 private:
  friend class TcpPipe;
  TcpState();
  void detach();
  void dropReceived();
  void fail(error_code ec);
  void tryRead();
  void tryWrite();
  void completeRead(error_code ec, std::size_t n);
  void completeWrite(error_code ec, std::size_t n);
  // Why a write would fail now; empty when it can go on.
  error_code writeError() const;
  // A pipe learns of a close, an error or the deadline from here.
  void wakePipes();

  tcp_pcb* pcb_ = nullptr;
  std::shared_ptr<TcpState> self_;  // while pcb_ is set
  std::deque<pbuf*> rx_;            // received, not yet read (no chain: cat is linear)
  std::size_t rxOffset_ = 0;        // bytes of rx_.front() already read
  bool eof_ = false;
  bool writeClosed_ = false;
  bool closed_ = false;
  error_code error_;
  std::optional<IoHandler> readHandler_;
  asio::mutable_buffer readBuf_;
  std::optional<IoHandler> writeHandler_;
  asio::const_buffer writeBuf_;
  asio::steady_timer deadlineTimer_;
  bool expired_ = false;
  // While piped, received bytes go to pipeOut_ and room in the send buffer
  // to pipeIn_, instead of the read and write handlers.
  std::shared_ptr<TcpPipe> pipeOut_, pipeIn_;
};

class TcpConn final : public Stream {
 public:
  explicit TcpConn(std::shared_ptr<TcpState> state) : state_(std::move(state)) {}
  ~TcpConn() override { Close(); }
  executor_type get_executor() override;
  void Close() override;
  bool CloseWrite() override;
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  // Network thread only (Pipe).
  const std::shared_ptr<TcpState>& state() const { return state_; }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  std::shared_ptr<TcpState> state_;
};

}  // namespace vardel::packetstack
