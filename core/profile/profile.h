// The user's saved settings: `Profile`, one exit-proxy profile,
// and `Store`, everything kept between runs. `New` turns the four text fields
// of the add-profile dialog into a normalised profile; `Validate` checks a
// record against the rules below and reports the first that fails, with
// its Russian message as it is shown to the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vardel::profile {

// One saved exit-proxy profile; a plain value, copied freely.
struct Profile {
  std::string Name;                // UTF-8, at most 160 bytes, no NUL; JSON "name"
  std::string Host;                // IPv6 in 200::/7, no brackets; JSON "host"
  std::int64_t Port = 0;           // 1..65535; JSON "port"
  std::vector<std::string> Peers;  // 1..16 Yggdrasil peer URIs as typed; JSON "peers"

  // No error when every rule holds, else the message of the first that fails:
  // host, port, name, number of peers, then each peer in order.
  Status Validate() const;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// The program's own switches; JSON "settings", an object. A file written
// before they existed, or a member left out, gives the default.
struct Settings {
  bool AllowLan = true;         // the local network stays reachable while connected; "allow_lan"
  bool MinimizeToTray = true;   // minimising hides the window to the notification area; "minimize_to_tray"
  bool StartAtLogon = false;    // a scheduled task starts the program at logon; "start_at_logon"
  bool ConnectAtStart = false;  // the selected profile connects once the program starts; "connect_at_start"

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The whole saved state. Fields are written to JSON in this order.
struct Store {
  std::string Seed;               // 64 hexadecimal digits (32 bytes); JSON "seed"
  std::int64_t Selected = 0;      // index into Profiles, not validated; JSON "selected"
  std::vector<Profile> Profiles;  // at most 100; JSON "profiles"
  Settings Options{};             // JSON "settings"

  // The seed, then the number of profiles, then each profile in order.
  Status Validate() const;

  friend bool operator==(const Store&, const Store&) = default;
};

inline constexpr std::size_t kMaxNameBytes = 160;
inline constexpr std::size_t kMaxPeers = 16;
inline constexpr std::size_t kMaxProfiles = 100;

// Builds a profile from the raw dialog fields: the port is read as a signed
// 64-bit decimal (surrounding Unicode white space stripped, an optional sign),
// the name trimmed, the host trimmed and stripped of surrounding brackets, the
// peers split at runs of white space. After validation the host is put in its
// RFC 5952 form and an empty name becomes "[host]:port". Nothing is
// normalised when an error is returned.
Result<Profile> New(std::string_view name, std::string_view host, std::string_view port,
                    std::string_view peers);

}  // namespace vardel::profile
