// The session settings: one JSON object with "host", "port", "peers",
// "seed" and optionally "certificates", read leniently and validated in a
// fixed order with the user-facing messages.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vardel::engine {

struct Settings {
  std::string Host;
  std::int64_t Port = 0;
  std::vector<std::string> Peers;
  std::string Seed;
  std::string Certificates;
};

// What validation yields for starting the node.
struct ValidSettings {
  Settings raw;
  std::array<std::uint8_t, 16> host{};
  std::array<std::uint8_t, 32> seed{};
};

inline constexpr std::size_t kMaxSettings = 1 << 20;

// The checks of a session's start, in this order: size, JSON, host and
// port, seed, peer count, each peer URI. Nothing is started.
Result<ValidSettings> parseSettings(std::string_view text);

// The checks of one peer URI: "" when fine, else the message.
std::string_view checkPeer(std::string_view uri);

}  // namespace vardel::engine
