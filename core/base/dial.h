// Dial functions and the "host:port" address form they take.
//
// A dial function opens a stream connection: it takes a cancellable
// context, a network name ("tcp") and an address (host and decimal port
// joined, an IPv6 host in square brackets) and returns the stream or an
// error. The packet stacks make them, the CONNECT handshake and the HTTPS
// client consume them. They run as coroutines on the stream's executor;
// the caller keeps the function object alive until the dial completes
// (its coroutine may refer to the closure).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/stream.h"

namespace vardel {

using DialFunc =
    std::function<asio::awaitable<Result<StreamPtr>>(ContextPtr ctx, std::string network, std::string address)>;

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written; may be empty ("host:")
};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port". A colon in an
// unbracketed host, a missing port or stray brackets are errors.
inline Result<HostPort> splitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return fail(std::string("address ").append(address).append(": ").append(why));
  };
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 == address.size()) return bad("missing port in address");
    if (close + 1 != colon) return bad(address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = address.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return bad("unexpected '[' in address");
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return bad("unexpected bracket in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

// A decimal port from 1 to 65535, or nothing.
inline std::optional<unsigned> parsePort(std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return std::nullopt;
  return value;
}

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

}  // namespace vardel
