// One names table per enum: the texts (or records) of an enum's values in value order, in a std::array
// beside the code that shows them, with a static_assert of its size against the enum's last value.
//
//   enum class Colour { kRed, kGreen };
//   constexpr std::array<std::string_view, 2> kColourNames{"red", "green"};
//   static_assert(kColourNames.size() == common::EnumCount<Colour::kGreen>);
//   std::string_view ToString(Colour c) { return common::EnumEntry(kColourNames, c, "unknown"); }
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace zelto::common {

// The number of values of an enum whose values run from 0 to `kLast`.
template <auto kLast>
requires std::is_enum_v<decltype(kLast)>
inline constexpr std::size_t EnumCount = static_cast<std::size_t>(kLast) + 1;

// The entry of `value`, or `unknown` for a value outside the table (a cast from a number).
template <class Enum, class Entry, std::size_t N>
requires std::is_enum_v<Enum>
constexpr Entry EnumEntry(const std::array<Entry, N>& names, Enum value,
                          std::type_identity_t<Entry> unknown) {
  using Number = std::underlying_type_t<Enum>;
  const auto number = static_cast<Number>(value);
  if constexpr (std::is_signed_v<Number>) {
    if (number < 0) return unknown;
  }
  if (static_cast<std::size_t>(number) >= N) return unknown;
  return names[static_cast<std::size_t>(number)];
}

}  // namespace zelto::common
