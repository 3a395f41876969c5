// AES-256-GCM sealing of a whole file's content.
//
// Sealed layout (no additional authenticated data):
//   bytes 0..11     nonce, fresh from the system's random source on every seal
//   bytes 12..n-17  ciphertext, as long as the plaintext
//   last 16 bytes   authentication tag
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::common {

using Aes256Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

Result<std::string> SealAes256Gcm(const Aes256Key& key, std::string_view plaintext);

// Fails with "ciphertext too short" below the nonce's size, and with
// "cipher: message authentication failed" for a wrong key or any changed byte.
Result<std::string> OpenAes256Gcm(const Aes256Key& key, std::string_view sealed);

}  // namespace zelto::common
