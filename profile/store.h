// The saved store on disk. On Windows the file is "profiles.dat"
// in %LOCALAPPDATA%\Vardel, the DPAPI blob of the store's JSON for the current
// user (store_windows.cpp). On Linux it is "profiles.json" in the user's
// config folder ($XDG_CONFIG_HOME or ~/.config, then "vardel"), plain JSON
// that only the owner may read (store_linux.cpp). Saving is atomic on both:
// the file on disk is always the old store or the new one.
#pragma once

#include <cstddef>
#include <filesystem>

#include "core/base/error.h"
#include "core/profile/profile.h"

namespace vardel::profile {

// A file of 1 to 2 MiB is read; anything else is "повреждён файл профилей".
inline constexpr std::size_t kMaxFileBytes = 2 * 1024 * 1024;

// The data folder, created with any missing parents on every call. On
// Windows it must not be a reparse point (junction, symbolic link).
Result<std::filesystem::path> Directory();

// The saved store, or, when no file exists yet, a fresh store: a new 64-digit
// lower-case seed from the system's secure random source, Selected 0, no
// profiles. Nothing is written until the first Save.
Result<Store> Load();

// Validates the store (nothing is written when it fails) and replaces the
// file atomically.
Status Save(const Store& store);

}  // namespace vardel::profile
