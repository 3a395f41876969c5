// Provider secrets and endpoints that are settings of the build (see cmake/Settings.cmake).
// None of them is ever logged.
#pragma once

#include <array>
#include <cstdint>

namespace zelto::common {

// The AES-256 key of the encrypted storage file.
const std::array<std::uint8_t, 32>& StorageKey();

}  // namespace zelto::common
