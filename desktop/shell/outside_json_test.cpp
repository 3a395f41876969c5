// Every reader of JSON from outside the desktop program goes through the nesting bound the service applies:
// a document nested as deeply as the bound allows is read, one level more is refused, and so is one 100,000
// levels deep (whose copy or printing would otherwise overflow the stack).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "client/service/common/json_nesting.h"
#include "page_call.h"
#include "service_call.h"
#include "update_manifest.h"

namespace zelto::desktop {
namespace {

using common::kMaxJSONNesting;

std::string Nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// One reader: a document it reads with a deep value `above` levels below the top, where the reader ignores
// or copies it, and whether the reader took the document.
struct Reader {
  const char* name;
  std::size_t above;
  std::function<std::string(const std::string& deep_value)> document;
  std::function<bool(const std::string& text)> reads;
};

const std::vector<Reader>& Readers() {
  static const std::vector<Reader> readers = {
      {"call from the page", 3,
       [](const std::string& deep) {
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
  for (const Reader& reader : Readers()) {
    const auto document = [&](std::size_t levels) { return reader.document(Nested(levels - reader.above)); };
    EXPECT_TRUE(reader.reads(document(kMaxJSONNesting))) << reader.name;
    EXPECT_FALSE(reader.reads(document(kMaxJSONNesting + 1))) << reader.name;
    EXPECT_FALSE(reader.reads(document(100'000))) << reader.name;
  }
}

}  // namespace
}  // namespace zelto::desktop
