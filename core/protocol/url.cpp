#include "core/protocol/url.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/base/dial.h"

namespace vardel::protocol {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool validTarget(std::string_view target) {
  return std::ranges::none_of(target, [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

// Removes "." and ".." segments of an absolute path.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const auto segment = path.substr(pos, slash - pos);
    const bool last = slash == path.size();
    if (segment == "..") {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (segment == ".") {
      if (last) out.emplace_back();
    } else {
      out.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string result;
  for (const auto& s : out) result.append("/").append(s);
  return result.empty() ? "/" : result;
}

}  // namespace

std::string Url::hostPort() const { return joinHostPort(host, port); }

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
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto end = rest.find_first_of("/?");
  const auto authority = rest.substr(0, end);
  url.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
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
    url.port = std::to_string(*value);
    url.defaultPort = url.port == defaultPort;
  }
  return url;
}

Result<Url> resolveReference(const Url& base, std::string_view reference) {
  if (auto hash = reference.find('#'); hash != std::string_view::npos) reference = reference.substr(0, hash);
  const auto colon = reference.find(':');
  const auto firstDelimiter = reference.find_first_of("/?");
  if (colon != std::string_view::npos && colon != 0 && (firstDelimiter == std::string_view::npos || colon < firstDelimiter)) {
    return parseUrl(reference);  // has a scheme
  }
  if (reference.starts_with("//")) return parseUrl(base.scheme + ":" + std::string(reference));
  if (!validTarget(reference)) return fail("invalid redirect location");
  Url url = base;
  const auto baseQuery = base.target.find('?');
  const std::string basePath = base.target.substr(0, baseQuery);
  if (reference.empty()) return url;
  if (reference.front() == '?') {
    url.target = basePath + std::string(reference);
    return url;
  }
  std::string path;
  std::string_view query;
  if (const auto q = reference.find('?'); q != std::string_view::npos) {
    query = reference.substr(q);
    reference = reference.substr(0, q);
  }
  if (reference.front() == '/') {
    path = std::string(reference);
  } else {
    path = basePath.substr(0, basePath.rfind('/') + 1) + std::string(reference);
  }
  url.target = removeDotSegments(path) + std::string(query);
  return url;
}

}  // namespace vardel::protocol
