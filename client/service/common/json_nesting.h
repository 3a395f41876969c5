// A bound on how deeply JSON from outside (control requests, cloud answers, stored files) may nest. The
// parser reads iteratively, but copying, printing and walking a parsed value recurse, so a body of nested
// arrays could overflow the stack long after it parsed.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace zelto::common {

inline constexpr std::size_t kMaxJSONNesting = 64;

// The offset of the first "[" or "{" of the first JSON value in `text` that opens a level beyond `limit`.
// Text after that value is not looked at; text that is not JSON is not judged here (the parser does that).
std::optional<std::size_t> FindJSONNestingBeyond(std::string_view text, std::size_t limit = kMaxJSONNesting);

// Throws nlohmann::json::parse_error, as the parser does for any text it cannot read, when `text` nests
// deeper than kMaxJSONNesting.
void RefuseDeepJSON(std::string_view text);

// `text` as one JSON document; a discarded value (is_discarded()) when it is not one or nests deeper than
// kMaxJSONNesting. The way every reader of JSON from outside parses it.
nlohmann::json ParseOutsideJSON(std::string_view text);

}  // namespace zelto::common
