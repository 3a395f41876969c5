#include "client/service/common/aead.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace zelto::common {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Error OpenSslError(std::string_view what) {
  std::string message(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  return Error(std::move(message));
}

const auto* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}
auto* Bytes(std::string& text) {
  return reinterpret_cast<unsigned char*>(text.data());
}

}  // namespace

Result<std::string> SealAes256Gcm(const Aes256Key& key, std::string_view plaintext) {
  if (plaintext.size() > INT_MAX - kGcmNonceSize - kGcmTagSize) return Error("plaintext too long");
  std::string sealed(kGcmNonceSize + plaintext.size() + kGcmTagSize, '\0');
  auto* nonce = Bytes(sealed);
  if (RAND_bytes(nonce, static_cast<int>(kGcmNonceSize)) != 1) return OpenSslError("random source failed");

  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nonce + kGcmNonceSize, &length, Bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nonce + kGcmNonceSize + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          nonce + kGcmNonceSize + plaintext.size()) != 1) {
    return OpenSslError("seal failed");
  }
  return sealed;
}

Result<std::string> OpenAes256Gcm(const Aes256Key& key, std::string_view sealed) {
  if (sealed.size() < kGcmNonceSize) return Error("ciphertext too short");
  const Error authentication_failed("cipher: message authentication failed");
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return authentication_failed;

  const std::string_view nonce = sealed.substr(0, kGcmNonceSize);
  const std::string_view ciphertext =
      sealed.substr(kGcmNonceSize, sealed.size() - kGcmNonceSize - kGcmTagSize);
  std::string tag(sealed.substr(sealed.size() - kGcmTagSize));
  std::string plaintext(ciphertext.size(), '\0');

  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(plaintext), &length, Bytes(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), Bytes(tag)) != 1) {
    return OpenSslError("open failed");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(plaintext) + length, &length) != 1) {
    ERR_clear_error();
    return authentication_failed;
  }
  return plaintext;
}

}  // namespace zelto::common
