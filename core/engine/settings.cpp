/*
 * Turns the settings text into checked values in two stages. The first parses the JSON and copies
 * known members into plain fields, failing only on bad syntax or wrong types. The second checks
 * those fields and converts host and seed to fixed-size bytes, stopping at the first fault. A
 * missing member passes the first stage as an empty or zero field, and for host, port, seed or
 * peers the second stage then refuses it. Certificates are carried along unchecked.
 */
#include "core/engine/settings.h"

#include "core/base/ascii.h"
#include "core/base/overlay.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>
#include <cmath>

namespace vardel::engine {

namespace json = boost::json;
using boost::system::error_code;

namespace {

Error typeError(std::string_view member, std::string_view want) {
  return errorf("json: cannot read member \"%s\": expected %s", member, want);
}

// null leaves the field empty, as an absent member does.
Status readString(const json::value& v, std::string_view name, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(typeError(name, "a string"));
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Status readInt(const json::value& v, std::string_view name, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // Doubles from 2^63 up in magnitude are whole numbers too large for the field, so 1e30 is out of
  // range, while 2.5 and even 443.0 fall through to "not an integer".
  if (v.is_uint64() || (v.is_double() && std::trunc(v.get_double()) == v.get_double() &&
                        std::fabs(v.get_double()) >= 0x1p63)) {
    return fail(errorf("json: cannot read member \"%s\": integer out of range", name));
  }
  if (v.is_double()) return fail(errorf("json: cannot read member \"%s\": number is not an integer", name));
  return fail(typeError(name, "an integer"));
}

Status readStrings(const json::value& v, std::string_view name, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(typeError(name, "an array of strings"));
  // Filled aside so that a bad item leaves the caller's list untouched. A null item is an error,
  // though a null member is not.
  std::vector<std::string> list;
  for (const auto& item : v.get_array()) {
    if (!item.is_string()) return fail(typeError(name, "an array of strings"));
    list.emplace_back(item.get_string().data(), item.get_string().size());
  }
  out = std::move(list);
  return {};
}

Result<Settings> decode(std::string_view text) {
  error_code ec;
  json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return fail(errorf("json: %s", ec.message()));
  if (doc.is_null()) return Settings{};
  if (!doc.is_object()) return fail(Error("json: settings must be an object"));
  Settings s;
  for (const auto& m : doc.get_object()) {
    const std::string_view key(m.key().data(), m.key().size());
    // Starts as success, so an unknown member is skipped without an error.
    Status ok;
    if (equalFoldAscii(key, "host")) {
      ok = readString(m.value(), "host", s.Host);
    } else if (equalFoldAscii(key, "port")) {
      ok = readInt(m.value(), "port", s.Port);
    } else if (equalFoldAscii(key, "peers")) {
      ok = readStrings(m.value(), "peers", s.Peers);
    } else if (equalFoldAscii(key, "seed")) {
      ok = readString(m.value(), "seed", s.Seed);
    } else if (equalFoldAscii(key, "certificates")) {
      ok = readString(m.value(), "certificates", s.Certificates);
    }
    if (!ok) return fail(ok.error());
  }
  return s;
}

}  // namespace

// Both port faults share the message after the switch.
std::string_view checkPeer(std::string_view text) {
  switch (checkPeerUri(text)) {
    case PeerUriFault::None:
      return {};
    case PeerUriFault::Malformed:
      return "неверный пир Yggdrasil";
    case PeerUriFault::PortNotNumber:
    case PeerUriFault::PortOutOfRange:
      break;
  }
  return "неверный порт пира";
}

Result<ValidSettings> parseSettings(std::string_view text) {
  if (text.size() > kMaxSettings) return fail("конфигурация слишком большая");
  auto decoded = decode(text);
  if (!decoded) return fail(decoded.error());
  ValidSettings v{std::move(*decoded)};

  error_code ec;
  const auto host = boost::asio::ip::make_address(v.raw.Host, ec);
  // The text is searched for '%' as well, because a zone such as "%0" parses to scope id 0 and
  // would pass the numeric test.
  const bool inOverlay = !ec && host.is_v6() && host.to_v6().scope_id() == 0 &&
                         v.raw.Host.find('%') == std::string::npos && inOverlayRange(host.to_v6().to_bytes());
  // The port is still 64-bit here, so 70000 decodes and is refused only now.
  if (!inOverlay || v.raw.Port < 1 || v.raw.Port > 65535) return fail("неверный Yggdrasil IP или порт");
  v.host = host.to_v6().to_bytes();

  const auto seed = decodeHex(v.raw.Seed);
  // The size must match before the copy into the fixed array: 32 bytes, so 64 hex digits.
  if (!seed || seed->size() != v.seed.size()) return fail("неверный ключ узла");
  std::ranges::copy(*seed, v.seed.begin());

  // Seventeen or more peers get the same message as none.
  if (v.raw.Peers.empty() || v.raw.Peers.size() > 16) return fail("нужен хотя бы один пир Yggdrasil");
  for (const auto& peer : v.raw.Peers) {
    if (auto why = checkPeer(peer); !why.empty()) return fail(std::string(why));
  }
  return v;
}

}  // namespace vardel::engine
