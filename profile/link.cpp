/*
 * Converts a profile to a one-line link and back. Link sets scheme, host and port through
 * Boost.URL but percent-encodes the query values itself. FromLink checks the link's form first,
 * collects the query's values, then hands them to New, so that a link passes the same checks as
 * typed fields and comes out in the same normal form. No state is kept between calls.
 */
#include "profile/link.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/profile/text.h"

namespace vardel::profile {

namespace {

constexpr std::string_view kNotLink = "ссылка должна начинаться с vardel://";
constexpr std::string_view kMalformed = "ссылка повреждена: %s";
constexpr std::string_view kNoAddress = "в ссылке нет адреса прокси в квадратных скобках";
constexpr std::string_view kNoPort = "в ссылке нет порта прокси";
constexpr std::string_view kExtraParts = "в ссылке лишнее: %s";
constexpr std::string_view kTwoNames = "в ссылке два имени профиля";

}  // namespace

std::string Link(const Profile& profile) {
  boost::urls::url u;
  u.set_scheme(kLinkScheme);
  // The profile must already pass Validate: value() throws when Host is not an IPv6 address, and
  // the cast to 16 bits would turn port 65537 into 1.
  u.set_host_ipv6(boost::urls::parse_ipv6_address(profile.Host).value());
  u.set_port_number(static_cast<std::uint16_t>(profile.Port));
  // Only what cannot be misread stays as it is: '+' would read back as a
  // space, '&', '=' and '#' would end the value.
  static constexpr auto kPlain = boost::urls::unreserved_chars + ":/@[]?,;!$'()*";
  std::string query = "name=" + boost::urls::encode(profile.Name, kPlain);
  for (const auto& peer : profile.Peers) query += "&peer=" + boost::urls::encode(peer, kPlain);
  // The values are encoded by now: the name "a&b" stands here as name=a%26b and stays one
  // parameter.
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

Result<Profile> FromLink(std::string_view link) {
  link = trimSpace(link);
  const auto colon = link.find(':');
  // Without a colon the scheme is empty, so plain text gets kNotLink and not a parser error.
  std::string scheme(link.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != kLinkScheme) return fail(std::string(kNotLink));
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) return fail(errorf(kMalformed, parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.host_type() != boost::urls::host_type::ipv6) return fail(std::string(kNoAddress));
  // A bare colon, as in "[200::1]:", counts as having a port, so the empty text needs its own
  // test.
  if (!u.has_port() || u.port().empty()) return fail(std::string(kNoPort));
  if (u.has_userinfo()) return fail(errorf(kExtraParts, std::string(u.encoded_userinfo())));
  if (!u.encoded_path().empty() && u.encoded_path() != "/") {
    return fail(errorf(kExtraParts, std::string(u.encoded_path())));
  }
  if (u.has_fragment()) return fail(errorf(kExtraParts, "#" + std::string(u.encoded_fragment())));

  std::string name;
  // Kept apart from the text, since "name=&name=x" is two names although the first is empty.
  bool named = false;
  std::vector<std::string> peers;
  // Percent-decoding alone: a '+' is a plus, as Link wrote it.
  for (const auto& param : u.encoded_params()) {
    const boost::urls::decode_view keyText(param.key), valueText(param.value);
    const std::string key(keyText.begin(), keyText.end()), value(valueText.begin(), valueText.end());
    if (key == "name") {
      if (named) return fail(std::string(kTwoNames));
      named = true;
      name = value;
    } else if (key == "peer") {
      peers.push_back(value);
    }
  }

  // The same rules and normal form as the fields of the add-profile window,
  // which take the peers as one text split at white space.
  std::string joined;
  for (const auto& peer : peers) {
    // Must come before joining: a peer sent as "a%20b" decodes to "a b" and would be split into
    // two peers by New.
    if (peer.empty() || peer.find_first_of(" \t\r\n") != std::string::npos) {
      return fail(errorf("неверный адрес пира: %s", peer));
    }
    joined += (joined.empty() ? "" : " ") + peer;
  }
  // The port's range and the number of peers are left to New; a link with port 0 gets this far.
  return New(name, std::string(u.host_address()), std::string(u.port()), joined);
}

}  // namespace vardel::profile
