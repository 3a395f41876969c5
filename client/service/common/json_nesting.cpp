#include "client/service/common/json_nesting.h"

#include <string>

namespace zelto::common {

std::optional<std::size_t> FindJSONNestingBeyond(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if (c == ']' || c == '}') {
      if (depth == 0 || --depth == 0) return std::nullopt;  // the first value ends here
    }
  }
  return std::nullopt;
}

void RefuseDeepJSON(std::string_view text) {
  if (const auto at = FindJSONNestingBeyond(text)) {
    throw nlohmann::json::parse_error::create(
        101, *at + 1, "nesting deeper than " + std::to_string(kMaxJSONNesting) + " levels", nullptr);
  }
}

nlohmann::json ParseOutsideJSON(std::string_view text) {
  if (FindJSONNestingBeyond(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace zelto::common
