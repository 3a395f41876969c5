// Every reader of JSON from outside the desktop program goes through the nesting bound the service applies
// (tests/support/nesting_readers.h).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/shell/bridge/page_call.h"
#include "desktop/shell/bridge/service_call.h"
#include "desktop/shell/updater/update_manifest.h"
#include "tests/support/nesting_readers.h"

namespace zelto::desktop {
namespace {

using zelto::testing::NestingReader;

// Each entry names a reader, gives a number, and has a builder that embeds a deep value inside an
// otherwise valid message. It also has a check that is true when the reader accepted the text. The
// list is built once, on first use.
const std::vector<NestingReader>& Readers() {
  static const std::vector<NestingReader> readers = {
      {"call from the page", 3,
       [](const std::string& deep) {
         // The token matches the one passed to read_page_call, so only the nesting under args can
         // cause a refusal.
         return R"({"token":"t","message":{"cmd":"get_locale","args":{"extra":)" + deep + "}}}";
       },
       [](const std::string& text) { return std::holds_alternative<PageCall>(read_page_call(text, "t")); }},
      {"update manifest", 1,
       [](const std::string& deep) {
         return R"({"version":"0.3.19","platforms":{"linux-x86_64":{"url":"u","signature":"s"}},"extra":)" +
                deep + "}";
       },
       [](const std::string& text) { return std::holds_alternative<Release>(parse_update_manifest(text)); }},
      {"service answer", 1,
       [](const std::string& deep) { return R"({"code":0,"message":"ok","data":)" + deep + "}"; },
       [](const std::string& text) {
         return std::holds_alternative<ServiceResponse>(parse_service_response(text));
       }},
  };
  return readers;
}

TEST(OutsideJSONTest, EveryReaderRefusesNestingBeyondTheBound) {
  zelto::testing::ExpectNestingBoundKept(Readers());
}

}  // namespace
}  // namespace zelto::desktop
