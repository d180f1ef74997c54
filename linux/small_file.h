// Reads a small file of ours whole (the resolver file and its saved copy,
// the undo journal), failing on anything over 1 MiB.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/error.h"

namespace vardel::linuxhost {

// A missing file fails, or reads as empty with `missingIsEmpty`.
Result<std::string> readSmallFile(const std::filesystem::path& path, bool missingIsEmpty = false);

}  // namespace vardel::linuxhost
