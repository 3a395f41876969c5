/*
 * Derives the start size from the screen's logical height: 80% of it for the height and 0.45 of
 * that for the width. Widths are held to 320..480, and the height never goes above 85%.
 */
#include "desktop/shell/host/window_size.h"

#include <algorithm>
#include <cmath>

namespace zelto::desktop {
namespace {
constexpr double kMaxHeightShare = 0.85;
constexpr double kPreferredHeightShare = 0.8;
constexpr double kAspect = 0.45;
constexpr std::uint32_t kNarrowest = 320;
constexpr std::uint32_t kWidest = 480;
constexpr std::uint32_t kHeightWhenTooNarrow = 711;
constexpr std::uint32_t kHeightWhenTooWide = 1066;
}  // namespace

std::uint32_t to_size(double value) {
  if (!(value > 0)) return 0;  // also NaN
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(std::trunc(value));
}

WindowSize compute_window_size(std::uint32_t physical_height, double scale) {
  std::uint32_t logical = to_size(physical_height / scale);
  std::uint32_t max_height = to_size(kMaxHeightShare * logical);
  std::uint32_t height = to_size(kPreferredHeightShare * logical);
  std::uint32_t width = to_size(kAspect * height);
  // A width outside 320..480 swaps the 80% height for a fixed one: 711 when too narrow, 1066 when
  // too wide.
  std::uint32_t target = width < kNarrowest ? kHeightWhenTooNarrow
                         : width > kWidest  ? kHeightWhenTooWide
                                            : height;
  // At 1080 pixels and scale 1.25: logical 864, max 734, height 691, width 310, so target 711 and
  // the result 320x711.
  if (target <= max_height) return {std::clamp(width, kNarrowest, kWidest), target};
  // At 768 pixels and scale 1: height 614, width 276, and target 711 exceeds max 652, so the
  // result is 293x652.
  return {to_size(kAspect * max_height), max_height};
}

}  // namespace zelto::desktop
