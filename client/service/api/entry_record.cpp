#include "client/service/api/entry_record.h"

#include <openssl/evp.h>

#include <memory>

#include "client/service/common/format.h"
#include "client/service/common/json_nesting.h"
#include "client/service/core/config/base64.h"

namespace zelto::api {
namespace {

constexpr std::size_t kSaltSize = 64;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = kSaltSize + kNonceSize + kTagSize;
constexpr int kIterations = 100000;
constexpr std::size_t kKeySize = 32;

template <class T>
void ReadMember(const nlohmann::json& j, const char* key, T& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

}  // namespace

void to_json(nlohmann::json& j, const AntiblockConfig& config) {
  j = nlohmann::json::object();
  j["entry"] = config.Entry;
  if (!config.IPs.empty()) j["ips"] = config.IPs;
  j["self-ca"] = config.SelfCA;
}

void from_json(const nlohmann::json& j, AntiblockConfig& config) {
  if (j.is_null()) return;
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "entry record is not an object", &j);
  ReadMember(j, "entry", config.Entry);
  ReadMember(j, "ips", config.IPs);
  ReadMember(j, "self-ca", config.SelfCA);
}

common::Result<std::string> TryDecryptAppData(std::string_view key, std::string_view passphrase) {
  auto decoded = config::DecodeBase64Std(key);
  if (!decoded) return common::Errorf("could not base64 decode: %w", decoded.error());
  const std::string& data = *decoded;
  if (data.size() < kHeaderSize) return common::Error("encrypted data is too short");

  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  unsigned char aes_key[kKeySize];
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), bytes, kSaltSize, kIterations,
                        EVP_sha512(), kKeySize, aes_key) != 1) {
    return common::Errorf("could not create new cipher: %w", common::Error("key derivation failed"));
  }

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return common::Errorf("could not create new cipher: %w", common::Error("AES-256-GCM unavailable"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, aes_key, bytes + kSaltSize) != 1) {
    return common::Errorf("could not create new GCM: %w", common::Error("invalid nonce size"));
  }
  OPENSSL_cleanse(aes_key, sizeof aes_key);

  const std::size_t ciphertext_size = data.size() - kHeaderSize;
  std::string plaintext(ciphertext_size, '\0');
  int written = 0;
  if (ciphertext_size > 0 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &written,
                        bytes + kHeaderSize, static_cast<int>(ciphertext_size)) != 1) {
    return common::Errorf("could not decrypt: %w", common::Error("cipher: message authentication failed"));
  }
  std::string tag(data.substr(kSaltSize + kNonceSize, kTagSize));
  int final_written = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + written,
                          &final_written) != 1) {
    return common::Errorf("could not decrypt: %w", common::Error("cipher: message authentication failed"));
  }
  plaintext.resize(static_cast<std::size_t>(written + final_written));
  return plaintext;
}

std::optional<AntiblockConfig> TryDecryptConfig(std::string_view key, std::string_view passphrase) {
  auto plaintext = TryDecryptAppData(key, passphrase);
  if (!plaintext) return std::nullopt;
  AntiblockConfig config;
  try {
    common::RefuseDeepJSON(*plaintext);
    config = nlohmann::json::parse(*plaintext).get<AntiblockConfig>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (config.Entry.empty()) return std::nullopt;
  const std::string_view entry = config.Entry;
  if (entry.starts_with("http://")) {
    if (!config.SelfCA) return std::nullopt;
  } else if (!entry.starts_with("https://")) {
    config.Entry = "https://" + config.Entry;
  }
  return config;
}

}  // namespace zelto::api
