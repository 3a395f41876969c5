#include "client/service/common/json_nesting.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace zelto::common {
namespace {

std::string Nested(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(JSONNesting, FindsTheFirstLevelBeyondTheLimit) {
  struct Case {
    std::string text;
    std::optional<std::size_t> beyond;
  };
  const Case cases[] = {
      {Nested(64), std::nullopt},
      {Nested(65), 64},
      {R"({"action":"status","params":{"a":)" + Nested(62) + "}}", std::nullopt},
      {R"({"action":"status","params":{"a":)" + Nested(63) + "}}", 95},
      {Nested(100000), 64},
      // Brackets inside strings, escaped quotes included, do not count.
      {R"(["\"[[[[", "\\"])" + Nested(63), std::nullopt},
      {"[\"" + std::string(100, '[') + "\"]", std::nullopt},
      // Only the first value is looked at, as the decoder of a request body reads only that one.
      {Nested(3) + Nested(100), std::nullopt},
      {"", std::nullopt},
      {"12", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(FindJSONNestingBeyond(c.text), c.beyond);
  }
}

TEST(JSONNesting, DeepTextIsRefusedLikeAnyUnreadableText) {
  EXPECT_NO_THROW(RefuseDeepJSON(Nested(64)));
  try {
    RefuseDeepJSON(Nested(100000));
    ADD_FAILURE() << "no exception";
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_EQ(e.byte, 65u);
    EXPECT_NE(std::string(e.what()).find("nesting deeper than 64 levels"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace zelto::common
