// The desktop window's arithmetic, kept free of Windows calls so that it is
// tested on every host: design units (pixels at 96 DPI) scaled to device
// pixels, font heights, the DPI handed to the frame calculation, and the
// main window's click zones.
#pragma once

#include <cstdint>

namespace vardel::app {

struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// S(v): a design value in device pixels, rounded half up.
int scaled(double v, double scale);

// A design-unit box x, y, w, h in device pixels; the far edges are scaled
// from the summed design values.
Rect scaledRect(double x, double y, double w, double h, double scale);

// The character height (negative) that CreateFontW gets for a design size.
int fontHeight(double size, double scale);

// The DPI that goes with a scale made from an integer DPI divided by 96.
unsigned dpiOf(double scale);

// Where a press in the main window lands, in design units.
enum class Target { None, Circle, AddButton, DeleteLink };
Target pressTarget(double x, double y, bool busy);
bool onLogLink(double x, double y);
bool onSettingsLink(double x, double y);

// Client-area size and layout of the windows, in design units.
inline constexpr int kMainWidth = 460, kMainHeight = 660;
inline constexpr int kAddWidth = 460, kAddHeight = 580;
inline constexpr int kLogWidth = 760, kLogHeight = 500;
inline constexpr int kSettingsWidth = 460, kSettingsHeight = 290;

}  // namespace vardel::app
