/*
 * Turns the profile's peer URIs into URIs that name one address each, and reads such URIs back as
 * endpoints. For each URI, preparePeers resolves the host, filters the addresses, has a bypass
 * recorded for each and lets rewritePeer put the address in the host's place. peerEndpoints
 * expects that output: it looks nothing up and drops a URI whose host is still a name. IPv4-mapped
 * addresses are unmapped on each of these paths, so that filters, bypass records and endpoints see
 * one form of an address.
 */
#include "core/run/peers.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <map>
#include <set>

#include "core/base/ascii.h"
#include "core/base/cancel_watch.h"
#include "core/base/network_thread.h"
#include "core/base/overlay.h"

namespace vardel::run {

namespace ip = boost::asio::ip;

namespace {

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

using FormValues = std::map<std::string, std::vector<std::string>>;

// The query as key -> values in order of appearance, "+" read as a space.
// Pairs that hold ";" are left out, as form decoding does.
FormValues parseForm(boost::urls::url_view uri) {
  FormValues values;
  boost::urls::encoding_opts plus;
  plus.space_as_plus = true;
  for (const auto pair : uri.encoded_params()) {
    // The gap in "a=1&&b=2" counts as a parameter with neither key nor value; kept, it would be
    // written back as a stray "=".
    if (pair.key.empty() && !pair.has_value) continue;
    if (pair.key.contains(';') || pair.value.contains(';')) continue;
    values[pair.key.decode(plus)].push_back(pair.value.decode(plus));
  }
  return values;
}

// Keys ascending (std::map); letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX".
std::string encodeForm(const FormValues& values) {
  boost::urls::encoding_opts plus;
  plus.space_as_plus = true;
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      // Each pair writes at least its "=", so `out` is empty only before the first one.
      if (!out.empty()) out.push_back('&');
      out += boost::urls::encode(key, boost::urls::unreserved_chars, plus) + "=" +
             boost::urls::encode(value, boost::urls::unreserved_chars, plus);
    }
  }
  return out;
}

}  // namespace

// IPv4 addresses face only the first test: private ranges pass, so a peer on the local network is
// usable.
bool usablePeerAddress(const ip::address& a) {
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    if (v6.scope_id() != 0) return false;
    if (inOverlayRange(v6.to_bytes())) return false;
  }
  return true;
}

Result<std::string> rewritePeer(std::string_view text, const ip::address& address) {
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(text.data(), text.size()));
  if (!parsed) return fail(errorf("peer %s: invalid URI", text));
  boost::urls::url uri(*parsed);
  // Read before the host is replaced below, since the name is needed later for "sni". It comes
  // without the brackets of an IPv6 literal, in the form make_address can parse.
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
  if (equalFoldAscii(std::string_view(scheme.data(), scheme.size()), "tls") && !literal) {
    auto values = parseForm(uri);
    auto sni = values.find("sni");
    // Only the first value counts: in "sni=&sni=b" it is empty, so the whole list gives way to the
    // host name. For a tls URI with host "a" and no query, the new query is "sni=a".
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
      // Checked before the bypass is recorded, so that no address gets a route for a peer that is
      // then left out. The limit counts rewritten URIs, not distinct addresses.
      if (peers.size() >= kMaxPreparedPeers) break;
      const std::string key = address.to_string();
      // Two URIs may share an address, say with different ports: both are kept but the bypass is
      // recorded once. A refused address is not remembered, so a later URI asks for it again.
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

std::vector<PeerEndpoint> peerEndpoints(const std::vector<std::string>& prepared) {
  std::vector<PeerEndpoint> out;
  for (const auto& uri : prepared) {
    auto parsed = boost::urls::parse_uri(boost::urls::string_view(uri.data(), uri.size()));
    if (!parsed || !parsed->has_port()) continue;
    boost::system::error_code ec;
    const auto address = ip::make_address(parsed->host_address(), ec);
    if (ec) continue;
    const auto port = parsed->port_number();
    // An empty port text, as in "host:", passes has_port() but has the number 0, and nothing can
    // be dialled there.
    if (port == 0) continue;
    const auto scheme = parsed->scheme();
    PeerEndpoint endpoint{unmapped(address), port,
                          equalFoldAscii(std::string_view(scheme.data(), scheme.size()), "quic")};
    // URIs that differ only in their query give the same endpoint and are listed once.
    if (std::find(out.begin(), out.end(), endpoint) == out.end()) out.push_back(endpoint);
  }
  return out;
}

Result<std::vector<ip::address>> Platform::resolve(const ContextPtr& ctx, const std::string& host) {
  boost::system::error_code ec;
  const auto literal = ip::make_address(host, ec);
  if (!ec) return std::vector<ip::address>{literal};
  if (auto why = ctx->err()) return fail(*why);
  // The lambda captures nothing and takes its arguments by value: they are copied into the
  // coroutine's frame and stay valid across its suspensions, which captures of a temporary lambda
  // would not ensure.
  return blockOn([](ContextPtr ctx, std::string host) -> asio::awaitable<Result<std::vector<ip::address>>> {
    auto executor = co_await asio::this_coro::executor;
    ip::tcp::resolver resolver(executor);
    CancelWatch watch(ctx, executor, [&resolver] { resolver.cancel(); });
    // Only the addresses are wanted, so the service is a plain "0" that needs no service lookup.
    // as_tuple hands an error back as a value instead of throwing it.
    auto [err, results] = co_await resolver.async_resolve(host, "0", ip::resolver_base::numeric_service,
                                                          asio::as_tuple(asio::use_awaitable));
    watch.disarm();
    // Asked before `err`, so that a cancelled lookup reports the context's reason and not the
    // resolver's aborted operation.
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
