/*
 * Decides which profiles and stores are acceptable and brings typed fields into normal form. New
 * parses the port, trims the texts, runs Profile::Validate and only then rewrites the host and
 * fills in a missing name. Store::Validate checks the seed and the number of profiles before
 * running the same Profile::Validate on each one. Checks stop at the first fault, so their order
 * decides which message the user sees. The Validate methods change nothing.
 */
#include "profile/profile.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "profile/text.h"

namespace vardel::profile {

namespace {

constexpr std::string_view kPortNotNumber = "порт должен быть числом";
constexpr std::string_view kHostNotOverlay = "нужен IPv6 Yggdrasil из сети 200::/7";
constexpr std::string_view kPortRange = "порт: от 1 до 65535";
constexpr std::string_view kNameTooLong = "слишком длинное имя профиля";
constexpr std::string_view kPeerCount = "укажите от 1 до 16 пиров Yggdrasil";
constexpr std::string_view kPeerInvalid = "неверный адрес пира: %s";
constexpr std::string_view kPeerNoPort = "у пира должен быть порт: %s";
constexpr std::string_view kSeedBroken = "повреждён ключ встроенного узла";
constexpr std::string_view kTooManyProfiles = "слишком много профилей";

// Empty both for text that is not an IPv6 address and for an address outside the overlay range;
// callers get one answer for the two cases.
std::optional<std::array<std::uint8_t, 16>> overlayAddress(std::string_view host) {
  auto address = parseIPv6(host);
  if (!address || !inOverlayRange(*address)) return std::nullopt;
  return address;
}

// Folds only A to Z, whatever the locale; other bytes must match exactly. The size test comes
// first because the loop indexes both texts by the length of a.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One peer URI: first the address form, then the port.
Status validatePeer(const std::string& peer) {
  const auto invalid = [&] { return fail(errorf(kPeerInvalid, peer)); };
  if (peer.size() > kMaxPeerBytes) return invalid();
  // RFC 3986 URI: a port part that is not all digits, or a malformed
  // bracketed address, does not parse.
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(peer.data(), peer.size()));
  if (!parsed) return invalid();
  const boost::urls::url_view& uri = *parsed;
  const auto scheme = uri.scheme();
  const std::string_view schemeText(scheme.data(), scheme.size());
  if (!asciiEqualFold(schemeText, "tcp") && !asciiEqualFold(schemeText, "tls") &&
      !asciiEqualFold(schemeText, "quic")) {
    return invalid();
  }
  // Without "//" there is no authority, hence no host.
  if (!uri.has_authority() || uri.encoded_host_address().empty()) return invalid();
  if (uri.has_userinfo() || uri.has_fragment()) return invalid();
  // After an authority only an empty path or one starting with "/" is
  // RFC 3986. Boost.URL 1.81 lets "tcp://host:abc" through as port "" and
  // path "abc"; refuse it here.
  const auto path = uri.encoded_path();
  if (!path.empty() && path.front() != '/') return invalid();

  const auto port = uri.port();  // *DIGIT by the grammar
  std::uint32_t value = 0;
  // Leaving as soon as the value passes 65535 keeps the sum from overflowing on long digit runs:
  // the largest value ever reached is 65535 * 10 + 9 = 655359. For "70000" the steps are 7, 70,
  // 700, 7000, 70000, and the last one is refused. Leading zeros do no harm: "0080" gives 80.
  for (const char c : port) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fail(errorf(kPeerNoPort, peer));
  }
  if (!uri.has_port() || port.empty() || value == 0) return fail(errorf(kPeerNoPort, peer));
  return {};
}

}  // namespace

Status Profile::Validate() const {
  if (!overlayAddress(Host)) return fail(std::string(kHostNotOverlay));
  if (Port < 1 || Port > 65535) return fail(std::string(kPortRange));
  // The limit counts bytes, so a Cyrillic letter in UTF-8 takes two. An empty name passes here;
  // New is what replaces it.
  if (Name.size() > kMaxNameBytes || Name.find('\0') != std::string::npos) {
    return fail(std::string(kNameTooLong));
  }
  if (Peers.empty() || Peers.size() > kMaxPeers) return fail(std::string(kPeerCount));
  for (const auto& peer : Peers) {
    if (auto ok = validatePeer(peer); !ok) return ok;
  }
  return {};
}

Status Store::Validate() const {
  const auto seed = decodeHex(Seed);
  // 32 bytes are 64 hex digits, so an empty or shortened seed fails too. A store without profiles
  // is valid, but one without a seed is not.
  if (!seed || seed->size() != 32) return fail(std::string(kSeedBroken));
  if (Profiles.size() > kMaxProfiles) return fail(std::string(kTooManyProfiles));
  for (const auto& p : Profiles) {
    if (auto ok = p.Validate(); !ok) return ok;
  }
  return {};
}

Result<Profile> New(std::string_view name, std::string_view host, std::string_view port,
                    std::string_view peers) {
  // Only the number's form is settled here; 0 or 70000 goes on and is refused by Validate with the
  // range message.
  const auto portValue = parseInt64(trimSpace(port));
  if (!portValue) return fail(std::string(kPortNotNumber));

  Profile p;
  p.Port = *portValue;
  p.Name = std::string(trimSpace(name));
  // Brackets are stripped from both ends, so "[200::1]" and "200::1" give the same host.
  std::string_view h = trimSpace(host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  p.Host = std::string(h);
  p.Peers = splitFields(peers);

  if (auto ok = p.Validate(); !ok) return fail(ok.error());

  // Validate has just accepted this same host, so the optional holds a value. The text is rebuilt
  // from the 16 address bytes, which gives different spellings of one address the same Host.
  p.Host = canonicalIPv6(*overlayAddress(p.Host));
  // Must follow the line above, so that the default name shows the normal form, for example
  // "[200::1]:8080".
  if (p.Name.empty()) p.Name = "[" + p.Host + "]:" + std::to_string(p.Port);
  return p;
}

}  // namespace vardel::profile
