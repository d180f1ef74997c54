// The desktop window's arithmetic: scaling of values, boxes and font sizes,
// the DPI handed to the frame calculation, and the click zones.
#include "windows/app/layout.h"

#include <gtest/gtest.h>

namespace vardel::app {
namespace {

// Checks the window's geometry functions against tables of worked numbers. Scale is DPI divided by
// 96, so 1.25 stands for 120 DPI and 1.5 for 144. The click-zone functions take no scale: their
// points are in unscaled layout units, and the tables probe both sides of the edges.
TEST(Layout, ScaledValues) {
  struct Case {
    double v, scale;
    int want;
  } cases[] = {
      {0, 1.0, 0},     {460, 1.0, 460}, {15, 1.25, 19},  {25, 1.25, 31},   {134, 1.25, 168},
      {55, 1.5, 83},   {507, 1.5, 761}, {350, 1.5, 525}, {210, 1.5, 315},  {6, 1.5, 9},
      {1, 1.5, 2},     {3, 1.5, 5},     {5, 1.25, 6},    {2, 1.25, 3},     {7, 1.75, 12},
  };
  // The halves fix the rounding: 3 at 1.5 is 4.5 and must give 5, where rounding to even would
  // give 4.
  for (const auto& c : cases) EXPECT_EQ(scaled(c.v, c.scale), c.want) << c.v << " at " << c.scale;
  for (int v = 0; v <= 1000; ++v) EXPECT_EQ(scaled(v, 1.0), v);
}

// The far edges are scaled from position plus size, not summed from rounded parts. At 1.25 the
// bottom is (134 + 34) × 1.25 = 210; rounding 134 and 34 separately would give 168 + 43 = 211.
TEST(Layout, RectanglesScaleTheirFarEdgesFromTheSum) {
  struct Case {
    double scale;
    Rect want;
  } cases[] = {
      {1.0, {25, 134, 435, 168}},
      {1.25, {31, 168, 544, 210}},
      {1.5, {38, 201, 653, 252}},
  };
  for (const auto& c : cases) EXPECT_EQ(scaledRect(25, 134, 410, 34, c.scale), c.want) << c.scale;
  // The connect button's outer disc at 144 DPI.
  EXPECT_EQ(scaledRect(136, 186, 188, 188, 1.5), (Rect{204, 279, 486, 561}));
}

// Heights are negative because Windows reads a negative font height as character height, not cell
// height. Halves round away from zero: 13 at 1.5 is 19.5 and gives -20.
TEST(Layout, FontHeights) {
  struct Case {
    int size;
    double scale;
    int want;
  } cases[] = {{13, 1.0, -13}, {16, 1.0, -16}, {30, 1.0, -30}, {13, 1.5, -20},
               {16, 1.5, -24}, {30, 1.5, -45}, {13, 1.25, -16}, {16, 1.25, -20}};
  for (const auto& c : cases) EXPECT_EQ(fontHeight(c.size, c.scale), c.want) << c.size << " at " << c.scale;
}

TEST(Layout, FrameDpiIsTheSystemDpi) {
  EXPECT_EQ(dpiOf(1.25), 120u);
  // Many of these quotients are not exact in binary, so a conversion that truncated could come out
  // one too low.
  for (unsigned dpi = 96; dpi < 500; ++dpi) EXPECT_EQ(dpiOf(dpi / 96.0), dpi);
}

// The circle is centred on (230, 280): 85 units away still hits, 88 misses. The add button hits 23
// units from its centre and misses at 24. While busy only the circle responds, and the add button
// and delete link give None.
TEST(Layout, PressTargets) {
  struct Case {
    double x, y;
    bool busy;
    Target want;
  } cases[] = {
      {230, 280, false, Target::Circle},      {230 + 85, 280, false, Target::Circle},
      {230 + 85, 280, true, Target::Circle},  {230 + 90, 280, false, Target::None},
      {230, 280 - 88, false, Target::None},   {230, 455, false, Target::AddButton},
      {230 + 23, 455, false, Target::AddButton}, {230 + 24, 455, false, Target::None},
      {230, 455, true, Target::None},         {230, 570, false, Target::DeleteLink},
      {185, 570, false, Target::None},        {186, 553, false, Target::DeleteLink},
      {274, 589, false, Target::DeleteLink},  {275, 570, false, Target::None},
      {230, 590, false, Target::None},        {230, 570, true, Target::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pressTarget(c.x, c.y, c.busy), c.want) << c.x << "," << c.y << " busy " << c.busy;
  }
}

// Both edges belong to the link: x from 81 to 264 and y from 602 to 642 hit, and one unit beyond
// misses.
TEST(Layout, LogLinkOnRelease) {
  EXPECT_TRUE(onLogLink(230, 622));
  EXPECT_TRUE(onLogLink(81, 602));
  EXPECT_TRUE(onLogLink(264, 642));
  EXPECT_FALSE(onLogLink(80, 622));
  // The settings link beside it is its own.
  EXPECT_FALSE(onLogLink(265, 622));
  EXPECT_FALSE(onLogLink(355, 622));
  EXPECT_FALSE(onLogLink(230, 601));
  EXPECT_FALSE(onLogLink(230, 643));
}

// Hits run from 296 to 414 across, over the same rows as the log link. The points at 280 and 295
// lie in the gap between the two links and must miss.
TEST(Layout, SettingsLinkOnRelease) {
  struct Case {
    double x, y;
    bool want;
  } cases[] = {
      {355, 622, true},  {296, 602, true},  {414, 642, true},  {295, 622, false}, {280, 622, false},
      {415, 622, false}, {355, 601, false}, {355, 643, false}, {230, 622, false},
  };
  for (const auto& c : cases) EXPECT_EQ(onSettingsLink(c.x, c.y), c.want) << c.x << "," << c.y;
}

}  // namespace
}  // namespace vardel::app
