#include "client/service/core/config/testing/config_fixture.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "client/service/common/build_info.h"
#include "client/service/common/paths.h"
#include "client/service/log/log.h"

namespace zelto::config::test {
namespace {

std::string Base64RawURL(const std::string& bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(length));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  for (char& c : encoded) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return encoded;
}

}  // namespace

void StorageTest::SetUp() {
  ASSERT_TRUE(common::Init().ok());
}

std::string MakeToken(std::string_view device_id, std::uint64_t user_id, std::int64_t exp) {
  const nlohmann::json claims = {{"user_id", user_id}, {"device_id", device_id}, {"exp", exp}};
  return Base64RawURL(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64RawURL(claims.dump()) + "." +
         Base64RawURL("signature-bytes-" + std::string(device_id));
}

std::string PayloadOf(const std::string& token) {
  const auto first = token.find('.');
  return token.substr(first + 1, token.rfind('.') - first - 1);
}

std::string ReadServiceLog() {
  log::Flush();
  return zelto::testing::ReadFileBytes(log::GetSettings().path);
}

std::filesystem::path StorageFilePath() {
  return common::GetPath("data") / (common::IsDevelopmentBuild() ? "storage.json" : "storage.json.enc");
}

}  // namespace zelto::config::test
