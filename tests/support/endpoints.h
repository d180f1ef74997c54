// Endpoints and destinations from the tests' own "host:port" texts
// ("example.com:443", "[2001:db8::1]:443"), which are well formed.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

#include "core/base/dial.h"
#include "core/base/endpoint.h"

namespace vardel::testing {

inline Destination destination(std::string_view text) {
  const auto colon = text.rfind(':');
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return Destination(std::string(host), parsePort(text.substr(colon + 1)).value());
}

// The same with a numeric host, as an endpoint.
inline Endpoint endpoint(std::string_view text) {
  const auto d = destination(text);
  return Endpoint{boost::asio::ip::make_address(d.host()), d.port()};
}

}  // namespace vardel::testing
