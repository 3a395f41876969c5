// Checks minisign signatures (Ed25519 through libsodium) of update packages against the updater's public key.
//
// Public-key file:  "untrusted comment: ..." line, then base64 of  "Ed" | key id (8) | Ed25519 key (32).
// Signature file:   "untrusted comment: ..." line,
//                   base64 of  "ED" or "Ed" | key id (8) | signature (64),
//                   "trusted comment: <text>" line,
//                   base64 of the global signature (64) over  signature (64) | <text>.
// "ED" signs the BLAKE2b-512 hash of the data (the prehashed form), "Ed" the data itself.
// The updater's settings carry both files base64-encoded once more, as one line each.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelto::desktop::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Reads a public key from base64 of the key file (as the settings hold it). Error text on failure.
std::variant<PublicKey, std::string> parse_public_key(std::string_view base64_key_file);

// Verifies `data` against base64 of a signature file. Returns the trusted comment, or the reason it fails.
std::variant<std::string, std::string> verify(const PublicKey& key, std::string_view base64_signature_file,
                                              std::string_view data);

// The same for the text of a signature file itself (a .minisig file as minisign writes it).
std::variant<std::string, std::string> verify_signature_file(const PublicKey& key,
                                                             std::string_view signature_file,
                                                             std::string_view data);

}  // namespace zelto::desktop::minisign
