// The size rule of window "main" at a normal start: a tall portrait window derived from the screen height.
#pragma once

#include <cstdint>

namespace zelto::desktop {

struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowSize&) const = default;
};

// Converts toward zero, saturating to 0..4294967295 as every size of the rule does.
std::uint32_t to_size(double value);

// physical_height in pixels, scale as a factor (1.25 for 125 %); the result is in logical pixels.
WindowSize compute_window_size(std::uint32_t physical_height, double scale);

}  // namespace zelto::desktop
