/*
 * Parses minisign public keys and verifies minisign signature files with libsodium. The entry
 * points that take settings text first remove the extra base64 layer from the whole file, then
 * split it into lines and decode the base64 lines strictly. Verification checks the key id first,
 * then the Ed25519 signature over the data or its BLAKE2b hash, then the global signature over
 * that signature and the trusted comment. It returns the trusted comment only when all three pass.
 */
#include "desktop/shell/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace zelto::desktop::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init runs once, on the first call, and every later call reuses its outcome.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict base64 (libsodium's decoder refuses stray characters, which g_base64_decode would skip).
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Allows three bytes for every four characters plus slack: 8 characters get 9 bytes, of which at
  // most 6 are used.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Success needs both a zero return and `end` at the end of the text, so a stray character
  // anywhere fails instead of cutting the output short.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Splits a file into lines; a final line feed and carriage returns before line feeds are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a carriage return just before the line feed is removed, so "a\r\nb\n" gives "a" and
    // "b"; an empty line in the middle stays, so "a\n\nb" gives three lines.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The outer base64 layer of the settings and the manifest: the whole file, one more time.
std::optional<std::string> decode_file(std::string_view base64_file) {
  auto bytes = decode_base64(base64_file);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

// Bytes are written from last to first, so the bytes 0x01 to 0x08 read "0807060504030201".
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0xf];
  }
  return out;
}

std::variant<PublicKey, std::string> parse_public_key(std::string_view base64_key_file) {
  if (!sodium_ready()) return std::string("libsodium could not be initialised");
  auto file = decode_file(base64_key_file);
  if (!file) return std::string("the public key is not valid base64");
  auto lines = lines_of(*file);
  // Exactly two lines are needed: lines_of drops a final line feed, but a blank line after the key
  // makes three and fails.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::string("the public key is not a minisign public-key file");
  }
  auto key = decode_base64(lines[1]);
  // 42 bytes are the 2 algorithm bytes, 8 key-id bytes and 32 key bytes.
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') {
    return std::string("the public key is not an Ed25519 minisign key");
  }
  PublicKey out;
  // The offsets follow that layout: the key id is at bytes 2 to 9 and the key at bytes 10 to 41.
  std::memcpy(out.key_id.data(), key->data() + 2, 8);
  std::memcpy(out.key.data(), key->data() + 10, 32);
  return out;
}

std::variant<std::string, std::string> verify(const PublicKey& key, std::string_view base64_signature_file,
                                              std::string_view data) {
  auto file = decode_file(base64_signature_file);
  // Both alternatives are std::string, so the failure is built with in_place_index<1> to land in
  // the error slot.
  if (!file)
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  "the signature is not valid base64");
  return verify_signature_file(key, *file, data);
}

std::variant<std::string, std::string> verify_signature_file(const PublicKey& key,
                                                             std::string_view signature_file,
                                                             std::string_view data) {
  using Result = std::variant<std::string, std::string>;
  auto fail = [](std::string why) { return Result(std::in_place_index<1>, std::move(why)); };
  if (!sodium_ready()) return fail("libsodium could not be initialised");
  auto lines = lines_of(signature_file);
  // The untrusted comment on the first line is only checked for its prefix; no signature covers
  // it.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail("the signature is not a minisign signature file");
  }
  auto signature = decode_base64(lines[1]);
  // 74 bytes are the 2 algorithm bytes, 8 key-id bytes and 64 signature bytes.
  if (!signature || signature->size() != 74 || (*signature)[0] != 'E') {
    return fail("the signature line is malformed");
  }
  const bool prehashed = (*signature)[1] == 'D';
  if (!prehashed && (*signature)[1] != 'd') return fail("unsupported signature algorithm");
  std::array<std::uint8_t, 8> key_id{};
  std::memcpy(key_id.data(), signature->data() + 2, 8);
  // The key id is compared before any signature math, so a file made with another key gets a
  // message that names both ids.
  if (key_id != key.key_id) {
    return fail("the signature was made with key " + key_id_text(key_id) + ", not with the configured key " +
                key_id_text(key.key_id));
  }
  const std::uint8_t* sig = signature->data() + 10;

  // crypto_generichash_BYTES_MAX is 64, the size of the BLAKE2b-512 digest used by the prehashed
  // form; in the legacy form `message` keeps pointing at the data.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  const auto* message = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t message_length = data.size();
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), message, message_length, nullptr, 0);
    message = digest.data();
    message_length = digest.size();
  }
  if (crypto_sign_verify_detached(sig, message, message_length, key.key.data()) != 0) {
    return fail("the signature does not match the package");
  }

  // The comment is the rest of the third line after its prefix; lines_of has already stripped any
  // carriage return.
  std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return fail("the trusted comment signature is malformed");
  // The global signature covers the 64 signature bytes followed by the comment text, so an edited
  // comment fails here even while the data signature still matches.
  std::vector<std::uint8_t> signed_comment(sig, sig + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail("the trusted comment signature does not match");
  }
  return Result(std::in_place_index<0>, std::string(trusted));
}

}  // namespace zelto::desktop::minisign
