#include "client/service/common/aead.h"

#include <gtest/gtest.h>

namespace zelto::common {
namespace {

const Aes256Key kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(Aes256Gcm, SealsWithFreshNonceAndOpens) {
  const std::string plaintext = R"({"data":{},"cache":{}})";
  auto first = SealAes256Gcm(kKey, plaintext);
  auto second = SealAes256Gcm(kKey, plaintext);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->size(), plaintext.size() + 28);
  EXPECT_NE(first->substr(0, 12), second->substr(0, 12));
  EXPECT_NE(*first, *second);
  EXPECT_EQ(*OpenAes256Gcm(kKey, *first), plaintext);
  EXPECT_EQ(*OpenAes256Gcm(kKey, *second), plaintext);
}

TEST(Aes256Gcm, RefusesEveryChangedByteAndWrongKey) {
  const std::string sealed = *SealAes256Gcm(kKey, "secret value");
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    auto opened = OpenAes256Gcm(kKey, changed);
    ASSERT_FALSE(opened.ok()) << "byte " << i;
    EXPECT_EQ(opened.error().Message(), "cipher: message authentication failed");
  }
  Aes256Key other = kKey;
  other[31] ^= 0xFF;
  EXPECT_FALSE(OpenAes256Gcm(other, sealed).ok());
  EXPECT_EQ(OpenAes256Gcm(kKey, "12345").error().Message(), "ciphertext too short");
  EXPECT_FALSE(OpenAes256Gcm(kKey, sealed.substr(0, 20)).ok());
}

}  // namespace
}  // namespace zelto::common
