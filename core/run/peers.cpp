#include "core/run/peers.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <map>
#include <set>

#include "core/base/cancel_watch.h"
#include "core/base/network_thread.h"

namespace vardel::run {

namespace ip = boost::asio::ip;

namespace {

bool asciiEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: "+" is a space, "%XX" a byte; a
// broken escape makes the whole pair unreadable.
std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Form encoding of one component: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX".
std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The query as key -> values in order of appearance. Pairs that hold ";" or
// a broken escape are left out, as form decoding does.
std::map<std::string, std::vector<std::string>> parseForm(std::string_view query) {
  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto key = formUnescape(pair.substr(0, eq));
    auto value = formUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string encodeForm(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [key, list] : values) {  // std::map: keys ascending
    for (const auto& value : list) {
      if (!out.empty()) out.push_back('&');
      out += formEscape(key) + "=" + formEscape(value);
    }
  }
  return out;
}

}  // namespace

bool usablePeerAddress(const ip::address& a) {
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    if (v6.scope_id() != 0) return false;
    if ((v6.to_bytes()[0] & 0xfe) == 0x02) return false;  // 200::/7
  }
  return true;
}

Result<std::string> rewritePeer(std::string_view text, const ip::address& address) {
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(text.data(), text.size()));
  if (!parsed) return fail(errorf("peer %s: invalid URI", text));
  boost::urls::url uri(*parsed);
  const std::string host = uri.host_address();
  boost::system::error_code ec;
  ip::make_address(host, ec);
  const bool literal = !ec;

  const auto a = unmapped(address);
  if (a.is_v4()) {
    uri.set_host_ipv4(boost::urls::ipv4_address(a.to_v4().to_bytes()));
  } else {
    uri.set_host_ipv6(boost::urls::ipv6_address(a.to_v6().to_bytes()));
  }

  const auto scheme = uri.scheme();
  if (asciiEqualFold(std::string_view(scheme.data(), scheme.size()), "tls") && !literal) {
    const auto raw = uri.encoded_query();
    auto values = parseForm(std::string_view(raw.data(), raw.size()));
    auto sni = values.find("sni");
    if (sni == values.end() || sni->second.empty() || sni->second.front().empty()) values["sni"] = {host};
    uri.set_encoded_query(encodeForm(values));
  }
  const auto out = uri.buffer();
  return std::string(out.data(), out.size());
}

Result<std::vector<std::string>> preparePeers(const ContextPtr& ctx, const std::vector<std::string>& uris,
                                              Platform& platform, Bypasses& bypasses) {
  std::vector<std::string> peers;
  std::set<std::string> seen;  // addresses with a bypass record
  for (const auto& uri : uris) {
    auto parsed = boost::urls::parse_uri(boost::urls::string_view(uri.data(), uri.size()));
    if (!parsed) continue;  // validated before; nothing to dial
    auto addresses = platform.resolve(ctx, parsed->host_address());
    if (!addresses) continue;
    for (const auto& found : *addresses) {
      const auto address = unmapped(found);
      if (!usablePeerAddress(address)) continue;
      if (peers.size() >= kMaxPreparedPeers) break;
      const std::string key = address.to_string();
      if (!seen.contains(key)) {
        if (!bypasses.add(address)) continue;
        seen.insert(key);
      }
      auto rewritten = rewritePeer(uri, address);
      if (!rewritten) continue;
      peers.push_back(std::move(*rewritten));
    }
  }
  if (peers.empty()) return fail(std::string(kNoUsablePeer));
  return peers;
}

Result<std::vector<ip::address>> Platform::resolve(const ContextPtr& ctx, const std::string& host) {
  boost::system::error_code ec;
  const auto literal = ip::make_address(host, ec);
  if (!ec) return std::vector<ip::address>{literal};
  if (auto why = ctx->err()) return fail(*why);
  return blockOn([](ContextPtr ctx, std::string host) -> asio::awaitable<Result<std::vector<ip::address>>> {
    auto executor = co_await asio::this_coro::executor;
    ip::tcp::resolver resolver(executor);
    CancelWatch watch(ctx, executor, [&resolver] { resolver.cancel(); });
    auto [err, results] = co_await resolver.async_resolve(host, "0", ip::resolver_base::numeric_service,
                                                          asio::as_tuple(asio::use_awaitable));
    watch.disarm();
    if (auto why = ctx->err()) co_return fail(*why);
    if (err) co_return fail(errorf("lookup %s: %s", host, err.message()));
    std::vector<ip::address> out;
    for (const auto& entry : results) {
      const auto a = entry.endpoint().address();
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    co_return out;
  }(ctx, host));
}

}  // namespace vardel::run
