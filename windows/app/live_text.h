// Texts of the main window's line under the status line, kept free of
// Windows calls so that they are tested on every host: the user-facing part
// of a run's error and its cut to a width.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vardel::app {

// The error's first line: what the run says to the user, without the
// diagnostics that follow it after a line break.
std::string_view firstLine(std::string_view message);

// `text` (UTF-8) as it fits into `width`: whole, or cut at a character
// boundary with "…" (U+2026) so that text and ellipsis fit; only the
// ellipsis when nothing else does. `measure` gives a text's width.
std::string fitWithEllipsis(std::string_view text, int width, const std::function<int(std::string_view)>& measure);

}  // namespace vardel::app
