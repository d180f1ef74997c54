// A profile as one line of text, for passing it from the person who runs
// the proxy to the person who uses it:
//
//   vardel://[HOST]:PORT?name=NAME&peer=URI&peer=URI…
//
// The authority is the proxy's overlay address in brackets and its port; the
// query holds the name (optional, at most once) and the peers (1 to 16, in
// order), each percent-encoded. Other parameters are ignored, so that later
// versions may add some. The store's seed never goes into a link.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/profile/profile.h"

namespace vardel::profile {

inline constexpr std::string_view kLinkScheme = "vardel";

// The link of a valid profile.
std::string Link(const Profile& profile);

// The profile a link describes, normalised as New normalises the fields of
// the add-profile window; the message of the first fault otherwise (the
// link's form, then the profile's own rules).
Result<Profile> FromLink(std::string_view link);

}  // namespace vardel::profile
