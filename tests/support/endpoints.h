// Endpoints and destinations from the tests' own "host:port" texts
// ("example.com:443", "[2001:db8::1]:443"), which are well formed.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/dial.h"
#include "core/base/endpoint.h"

namespace vardel::testing {

// Port 0 stays 0: some tests dial it to be refused.
inline Destination destination(std::string_view text) {
  const auto colon = text.rfind(':');
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const auto port = text.substr(colon + 1);
  std::uint16_t value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  return Destination(std::string(host), value);
}

// The same with a numeric host, as an endpoint.
inline Endpoint endpoint(std::string_view text) {
  const auto d = destination(text);
  return Endpoint{boost::asio::ip::make_address(d.host()), d.port()};
}

}  // namespace vardel::testing
