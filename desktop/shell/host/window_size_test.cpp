/*
 * Checks compute_window_size against a table of screen heights and scales, and checks that to_size
 * truncates and saturates.
 */
#include "desktop/shell/host/window_size.h"

#include <gtest/gtest.h>

namespace zelto::desktop {
namespace {

struct SizeCase {
  std::uint32_t physical_height;
  double scale;
  WindowSize expected;
};

TEST(WindowSizeTest, SizeRuleTable) {
  // 1440 and 2160 pixels at scale 1 both give widths over 480, and so the same fixed 480x1066.
  const SizeCase cases[] = {
      {1080, 1.0, {388, 864}}, {900, 1.0, {324, 720}},   {1080, 1.25, {320, 711}}, {768, 1.0, {293, 652}},
      {1080, 1.5, {275, 612}}, {1440, 1.0, {480, 1066}}, {2160, 1.0, {480, 1066}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_window_size(c.physical_height, c.scale), c.expected)
        << c.physical_height << " px at " << c.scale * 100 << " %";
  }
}

TEST(WindowSizeTest, ConversionTruncatesAndSaturates) {
  EXPECT_EQ(to_size(387.99), 387u);
  EXPECT_EQ(to_size(-3.0), 0u);
  EXPECT_EQ(to_size(1e12), 4294967295u);
}

}  // namespace
}  // namespace zelto::desktop
