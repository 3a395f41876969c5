// Taking one fuzz input apart into several values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelto::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const std::byte*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  // One byte (0 once the input is used up).
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(rest_.front());
    rest_ = rest_.subspan(1);
    return value;
  }
  // A piece whose length a 16-bit big-endian prefix gives, cut short at the end of the input.
  std::span<const std::byte> Piece() {
    const std::size_t wanted = (std::size_t{Byte()} << 8) | Byte();
    const auto piece = rest_.first(wanted < rest_.size() ? wanted : rest_.size());
    rest_ = rest_.subspan(piece.size());
    return piece;
  }
  std::span<const std::byte> Rest() {
    const auto rest = rest_;
    rest_ = {};
    return rest;
  }
  static std::string_view Text(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

 private:
  std::span<const std::byte> rest_;
};

}  // namespace zelto::fuzz
