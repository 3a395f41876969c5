// Every reader of JSON from outside the service goes through the nesting bound (tests/support/
// nesting_readers.h).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "client/service/api/entry_discovery.h"
#include "client/service/core/config/jwt_claims.h"
#include "client/service/core/control/http/json_text.h"
#include "client/service/core/control/vpn/vpn_state_file.h"
#include "client/service/core/speedtest/speedtest.h"
#include "client/service/core/traceroute/carrier.h"
#include "tests/support/nesting_readers.h"

namespace zelto {
namespace {

using testing::NestingReader;

// EVP_EncodeBlock writes four characters per three input bytes plus a terminating NUL, hence the
// +1. The resize to the returned length drops that NUL. For example, 4 bytes get 9 chars allocated
// and 8 written.
std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// An object with `members` and the deep value as the member "extra".
std::function<std::string(const std::string&)> ObjectWith(std::string members) {
  // `members` must end with a comma, as every use here does, so that "extra" follows as the next
  // member.
  return [members](const std::string& deep) { return "{" + members + "\"extra\":" + deep + "}"; };
}

// Each entry wraps the deep value in a document its reader would otherwise accept, and reports
// whether the reader accepted the result.
const std::vector<NestingReader>& Readers() {
  static const std::vector<NestingReader> readers = {
      {"speed-test server list", 2,
       [](const std::string& deep) { return "[{\"url\":\"http://192.0.2.1/\",\"id\":" + deep + "}]"; },
       [](const std::string& text) {
         auto servers = speedtest::ParseServerList(text);
         // Counted as accepted only when exactly the one listed server comes back.
         return servers && servers->size() == 1;
       }},
      {"carrier look-up (ipapi.co)", 1, ObjectWith("\"ip\":\"192.0.2.1\","),
       [](const std::string& text) { return static_cast<bool>(traceroute::parseIPAPICo(text)); }},
      {"carrier look-up (ip-api.com)", 1, ObjectWith("\"status\":\"success\","),
       [](const std::string& text) { return static_cast<bool>(traceroute::parseIPAPI(text)); }},
      {"carrier look-up (ipinfo.io)", 1, ObjectWith("\"org\":\"AS4134 X\","),
       [](const std::string& text) { return static_cast<bool>(traceroute::parseIPInfo(text)); }},
      {"entry discovery document", 1, ObjectWith("\"keys\":[\"k\"],"),
       [](const std::string& text) { return !api::DocumentKeys(text).empty(); }},
      {"tunnel token claims", 1, ObjectWith("\"user_id\":1,"),
       [](const std::string& text) {
         // The built text becomes the middle, base64 part of a three-part, dot-separated token.
         return static_cast<bool>(config::ParseJ6TokenClaims("e30." + Base64(text) + ".c2ln"));
       }},
      {"VPN state file", 1, ObjectWith("\"vpn_connected\":true,"),
       [](const std::string& text) { return static_cast<bool>(control::DecodeState(text)); }},
      {"control request body", 1, ObjectWith("\"action\":\"status\","),
       [](const std::string& text) {
         // This reader refuses by throwing a nlohmann exception, which is turned into false here.
         try {
           (void)control::DecodeFirstJSONValue(text);
           return true;
         } catch (const nlohmann::json::exception&) {
           return false;
         }
       }},
  };
  return readers;
}

// Hands the whole table to the shared nesting check.
TEST(OutsideJSONTest, EveryReaderRefusesNestingBeyondTheBound) {
  testing::ExpectNestingBoundKept(Readers());
}

}  // namespace
}  // namespace zelto
