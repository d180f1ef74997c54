/*
 * Turns typed fields into a checked, normalised profile and checks stored records, stopping at the
 * first broken rule. New parses and trims through the text helpers, then runs Profile::Validate,
 * so typed and stored profiles meet the same rules; Store::Validate runs it on its entries too.
 * Normalising comes last because it needs a host that has already passed.
 */
#include "core/profile/profile.h"

#include "core/base/ascii.h"
#include "core/base/overlay.h"
#include "core/profile/text.h"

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

std::optional<std::array<std::uint8_t, 16>> overlayAddress(std::string_view host) {
  auto address = parseIPv6(host);
  if (!address || !inOverlayRange(*address)) return std::nullopt;
  return address;
}

// One peer URI: first the address form, then the port.
Status validatePeer(const std::string& peer) {
  switch (checkPeerUri(peer)) {
    case PeerUriFault::None:
      return {};
    case PeerUriFault::Malformed:
    case PeerUriFault::PortNotNumber:
      return fail(errorf(kPeerInvalid, peer));
    case PeerUriFault::PortOutOfRange:
      // Leaves the switch for the port message below.
      break;
  }
  return fail(errorf(kPeerNoPort, peer));
}

}  // namespace

Status Profile::Validate() const {
  if (!overlayAddress(Host)) return fail(std::string(kHostNotOverlay));
  if (Port < 1 || Port > 65535) return fail(std::string(kPortRange));
  // The size counts bytes, so a name of two-byte Cyrillic letters reaches the limit at 80 letters.
  // A NUL inside the name gets the same message as excess length.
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
  if (!seed || seed->size() != 32) return fail(std::string(kSeedBroken));
  if (Profiles.size() > kMaxProfiles) return fail(std::string(kTooManyProfiles));
  for (const auto& p : Profiles) {
    if (auto ok = p.Validate(); !ok) return ok;
  }
  return {};
}

Result<Profile> New(std::string_view name, std::string_view host, std::string_view port,
                    std::string_view peers) {
  // Parsed before Validate runs, so a port that is not a number is reported ahead of a bad host. A
  // number such as 70000 passes here and fails the range rule instead.
  const auto portValue = parseInt64(trimSpace(port));
  if (!portValue) return fail(std::string(kPortNotNumber));

  Profile p;
  p.Port = *portValue;
  p.Name = std::string(trimSpace(name));
  std::string_view h = trimSpace(host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  p.Host = std::string(h);
  p.Peers = splitFields(peers);

  if (auto ok = p.Validate(); !ok) return fail(ok.error());

  // The dereference relies on Validate having just accepted this same host.
  p.Host = canonicalIPv6(*overlayAddress(p.Host));
  // Built from the canonical host, so it must follow the line above. It is not validated again: at
  // most 39 characters of address and 5 of port give 47 bytes, well under the name limit.
  if (p.Name.empty()) p.Name = "[" + p.Host + "]:" + std::to_string(p.Port);
  return p;
}

}  // namespace vardel::profile
