// Absolute http(s) URLs as the HTTPS client needs them: scheme, host, port
// and request target, and the resolution of a redirect's Location.
#pragma once

#include <string>
#include <string_view>

#include "core/base/dial.h"
#include "core/base/error.h"

namespace vardel::protocol {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 host without brackets, names in lower case
  std::string port;    // explicit, or the scheme's default
  std::string target;  // path and query, at least "/"; no fragment
  bool defaultPort = true;

  // "host:port" (IPv6 in brackets).
  std::string hostPort() const;
  // What a dial function takes.
  Destination destination() const;
  // The Host field: the port only when it is not the default.
  std::string hostField() const;
  std::string text() const;
};

// "https://host[:port][/path][?query][#fragment]"; user information is
// refused.
Result<Url> parseUrl(std::string_view text);

// A Location value (absolute, scheme-relative, absolute-path or relative
// path) against the URL that answered with it.
Result<Url> resolveReference(const Url& base, std::string_view reference);

}  // namespace vardel::protocol
