#include "windows/app/layout.h"

#include <cmath>

namespace vardel::app {

int scaled(double v, double scale) { return static_cast<int>(std::floor(v * scale + 0.5)); }

Rect scaledRect(double x, double y, double w, double h, double scale) {
  return {scaled(x, scale), scaled(y, scale), scaled(x + w, scale), scaled(y + h, scale)};
}

int fontHeight(double size, double scale) { return -scaled(size, scale); }

// 96 × (dpi / 96) can land a hair below the integer it came from; the small
// allowance gives the DPI back exactly.
unsigned dpiOf(double scale) { return static_cast<unsigned>(std::floor(96.0 * scale + 1e-6)); }

namespace {
double square(double v) { return v * v; }
}  // namespace

Target pressTarget(double x, double y, bool busy) {
  if (square(x - 230) + square(y - 280) < 88.0 * 88.0) return Target::Circle;
  if (busy) return Target::None;
  if (square(x - 230) + square(y - 455) < 24.0 * 24.0) return Target::AddButton;
  if (x > 185 && x < 275 && y > 552 && y < 590) return Target::DeleteLink;
  return Target::None;
}

bool onLogLink(double x, double y) { return x > 80 && x < 265 && y > 601 && y < 643; }

bool onSettingsLink(double x, double y) { return x > 295 && x < 415 && y > 601 && y < 643; }

}  // namespace vardel::app
