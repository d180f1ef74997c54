// A flow's numeric end: an IP address and a port. Flows carry it from the
// packet stack to the proxy in this form; text is made only where it is
// shown or sent.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>

namespace vardel {

struct Endpoint {
  boost::asio::ip::address address;
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;

  // "192.0.2.1:80", "[2001:db8::1]:443".
  std::string text() const {
    const std::string host = address.to_string();
    return address.is_v6() ? "[" + host + "]:" + std::to_string(port) : host + ":" + std::to_string(port);
  }
};

}  // namespace vardel
