// The cloud API's entry record and the encrypted form in which the provider publishes it.
//
// A published key, after standard Base64 decoding:
//   bytes  0-63   salt
//   bytes 64-79   nonce (16 bytes: the GCM counter block is derived from it by GHASH)
//   bytes 80-95   AES-GCM tag
//   bytes 96-     ciphertext (may be empty)
// The AES-256 key is PBKDF2-HMAC-SHA512(passphrase, salt, 100000 iterations, 32 bytes); no additional data.
// The plaintext is the JSON text of one AntiblockConfig.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::api {

struct AntiblockConfig {
  std::string Entry;             // "entry": the cloud API's base URL
  std::vector<std::string> IPs;  // "ips": kept, used by nothing
  bool SelfCA = false;           // "self-ca": the entry's server proves itself with the built-in CA only
  bool operator==(const AntiblockConfig&) const = default;
};

// Keys as stored: "entry", "ips" (left out when empty), "self-ca".
void to_json(nlohmann::json& j, const AntiblockConfig& config);
// Absent or null keys keep their zero value; a value of another JSON type throws.
void from_json(const nlohmann::json& j, AntiblockConfig& config);

// "could not base64 decode: %w", "encrypted data is too short", "could not create new cipher: %w",
// "could not create new GCM: %w", "could not decrypt: %w".
common::Result<std::string> TryDecryptAppData(std::string_view key, std::string_view passphrase);

// The record a published key holds when it decrypts to a record with an entry; an entry without scheme
// gets "https://" in front. Only a "self-ca" record may name a plain "http://" entry: log-in codes and
// tokens would otherwise cross the network in clear on the word of a public document.
std::optional<AntiblockConfig> TryDecryptConfig(std::string_view key, std::string_view passphrase);

}  // namespace zelto::api
