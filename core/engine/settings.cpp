#include "core/engine/settings.h"

#include "core/base/ascii.h"

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view checkPeer(std::string_view text) {
  static constexpr std::string_view kBad = "неверный пир Yggdrasil";
  auto uri = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!uri || uri->encoded_host().empty()) return kBad;
  const std::string scheme(uri->scheme());
  if (!equalFoldAscii(scheme, "tcp") && !equalFoldAscii(scheme, "tls") && !equalFoldAscii(scheme, "quic")) return kBad;
  if (uri->has_userinfo()) return kBad;
  if (text.size() > 2048) return kBad;
  const auto port = uri->port();
  if (!uri->has_port() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != boost::core::string_view::npos) {
    return "неверный порт пира";
  }
  const int value = std::stoi(std::string(port));
  if (value < 1 || value > 65535) return "неверный порт пира";
  return {};
}

Result<ValidSettings> parseSettings(std::string_view text) {
  if (text.size() > kMaxSettings) return fail("конфигурация слишком большая");
  auto decoded = decode(text);
  if (!decoded) return fail(decoded.error());
  ValidSettings v{std::move(*decoded)};

  error_code ec;
  const auto host = boost::asio::ip::make_address(v.raw.Host, ec);
  const bool inOverlay = !ec && host.is_v6() && host.to_v6().scope_id() == 0 &&
                         v.raw.Host.find('%') == std::string::npos && (host.to_v6().to_bytes()[0] & 0xfe) == 0x02;
  if (!inOverlay || v.raw.Port < 1 || v.raw.Port > 65535) return fail("неверный Yggdrasil IP или порт");
  v.host = host.to_v6().to_bytes();

  if (v.raw.Seed.size() != 64) return fail("неверный ключ узла");
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hexDigit(v.raw.Seed[2 * i]), lo = hexDigit(v.raw.Seed[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("неверный ключ узла");
    v.seed[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }

  if (v.raw.Peers.empty() || v.raw.Peers.size() > 16) return fail("нужен хотя бы один пир Yggdrasil");
  for (const auto& peer : v.raw.Peers) {
    if (auto why = checkPeer(peer); !why.empty()) return fail(std::string(why));
  }
  return v;
}

}  // namespace vardel::engine
