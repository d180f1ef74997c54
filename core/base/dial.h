// Dial functions and the ends they dial.
//
// A dial function opens a stream connection: it takes a cancellable
// context and where to go and returns the stream or an error. The packet
// stacks dial numeric endpoints; the CONNECT handshake and the HTTPS client
// dial a destination, a host name or an address literal with a port. They
// run as coroutines on the stream's executor; the caller keeps the function
// object alive until the dial completes (its coroutine may refer to the
// closure).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/endpoint.h"
#include "core/base/error.h"
#include "core/base/stream.h"

namespace vardel {

// "192.0.2.1:80", "[2001:db8::1]:443", "example.com:443".
inline std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

inline std::string joinHostPort(std::string_view host, unsigned port) {
  return joinHostPort(host, std::to_string(port));
}

// A decimal port from 1 to 65535, or nothing.
inline std::optional<std::uint16_t> parsePort(std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Where a tunnel or a request goes: a host (a name, or an address literal
// without brackets) and a port. Its "host:port" text, which the CONNECT
// request line and the events show, is made once here.
class Destination {
 public:
  Destination(std::string host, std::uint16_t port)
      : host_(std::move(host)), port_(port), text_(joinHostPort(host_, port_)) {}
  explicit Destination(const Endpoint& endpoint)
      : host_(endpoint.address.to_string()), port_(endpoint.port), text_(endpoint.text()) {}

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& text() const { return text_; }

 private:
  std::string host_;
  std::uint16_t port_;
  std::string text_;
};

using EndpointDialFunc = std::function<asio::awaitable<Result<StreamPtr>>(ContextPtr ctx, Endpoint to)>;
using DialFunc = std::function<asio::awaitable<Result<StreamPtr>>(ContextPtr ctx, Destination to)>;

}  // namespace vardel
