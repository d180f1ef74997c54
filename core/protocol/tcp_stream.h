// A stream over an operating-system TCP socket, and the direct dial
// function over it (numeric host, or a name through the system resolver).
// Used where the engine talks to the network without the overlay: the driver
// download and tests.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "core/base/context.h"
#include "core/base/dial.h"
#include "core/base/stream.h"

namespace vardel::protocol {

class TcpSocketStream final : public Stream {
 public:
  // Takes a connected socket. The stream runs on the socket's executor;
  // Close, CloseWrite and SetDeadline may be called from any thread.
  explicit TcpSocketStream(asio::ip::tcp::socket socket);
  ~TcpSocketStream() override;

  executor_type get_executor() override;
  void Close() override;
  bool CloseWrite() override;
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A TCP connection to the destination (an address, or a name through the
// system resolver); the context bounds resolving and connecting. Errors
// read "dial tcp <host:port>: <reason>"; when the context ends first, its
// error.
asio::awaitable<Result<StreamPtr>> DialTcp(ContextPtr ctx, Destination to);
// The same to an endpoint: a direct proxy dial.
asio::awaitable<Result<StreamPtr>> DialTcpEndpoint(ContextPtr ctx, Endpoint to);

}  // namespace vardel::protocol
