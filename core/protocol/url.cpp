/*
 * Splits http and https URL text into its parts by hand and joins them again for dialling, the
 * Host field and redirects. parseUrl cuts from the outside in: scheme, fragment, target, then host
 * and port. resolveReference turns the base back into text, lets Boost.URL merge the reference
 * into it and sends the result through parseUrl, so a redirect meets the same checks as a URL
 * given directly.
 */
#include "core/protocol/url.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

#include "core/base/dial.h"

namespace vardel::protocol {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Bytes from 0x80 up pass. The unsigned type matters: as signed chars they would be negative and
// fail the comparison with the space.
bool validTarget(std::string_view target) {
  return std::ranges::none_of(target, [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

}  // namespace

std::string Url::hostPort() const { return joinHostPort(host, port); }

// A parsed URL's port is always valid; 0 would fail the dial.
Destination Url::destination() const { return Destination(host, parsePort(port).value_or(0)); }

std::string Url::hostField() const {
  if (defaultPort) return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return hostPort();
}

std::string Url::text() const { return scheme + "://" + hostField() + target; }

Result<Url> parseUrl(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail(std::string("parse \"").append(text).append("\": ").append(why));
  };
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad("missing protocol scheme");
  Url url;
  url.scheme = lower(text.substr(0, sep));
  if (url.scheme != "https" && url.scheme != "http") return bad("unsupported protocol scheme");
  auto rest = text.substr(sep + 3);
  // Cut before the authority is looked for, so a '/' or '?' inside the fragment cannot end it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto end = rest.find_first_of("/?");
  const auto authority = rest.substr(0, end);
  url.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  // With "a?x=1" after the scheme there is no path, so the target "?x=1" becomes "/?x=1".
  if (url.target.front() == '?') url.target.insert(0, "/");
  if (!validTarget(url.target)) return bad("invalid character in path");
  if (authority.find('@') != std::string_view::npos) return bad("user information is not supported");
  if (authority.empty()) return bad("empty host");

  std::string_view host = authority, port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid port");
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // The last colon was taken as the port's. "::1" leaves ":" as the host, and that second colon
    // gives away an IPv6 address without brackets.
    if (host.find(':') != std::string_view::npos) return bad("IPv6 host must be in brackets");
  }
  if (host.empty()) return bad("empty host");
  if (std::ranges::any_of(host, [](unsigned char c) { return c <= ' ' || c == '/' || c == '[' || c == ']'; })) {
    return bad("invalid host");
  }
  url.host = lower(host);
  const std::string defaultPort = url.scheme == "https" ? "443" : "80";
  if (port.empty()) {
    url.port = defaultPort;
  } else {
    const auto value = parsePort(port);
    if (!value) return bad("invalid port");
    // Written back from the number, so the comparison with the default does not depend on how the
    // port was spelled.
    url.port = std::to_string(*value);
    url.defaultPort = url.port == defaultPort;
  }
  return url;
}

Result<Url> resolveReference(const Url& base, std::string_view reference) {
  const auto bad = [] { return fail("invalid redirect location"); };
  auto ref = boost::urls::parse_uri_reference(boost::urls::string_view(reference.data(), reference.size()));
  if (!ref) return bad();
  // Kept in a variable because `from` is a view into this text and is still read by resolve.
  const std::string baseText = base.text();
  auto from = boost::urls::parse_uri(baseText);
  if (!from) return bad();
  boost::urls::url resolved;
  if (!boost::urls::resolve(*from, *ref, resolved)) return bad();
  resolved.remove_fragment();
  const auto text = resolved.buffer();
  return parseUrl(std::string_view(text.data(), text.size()));
}

}  // namespace vardel::protocol
