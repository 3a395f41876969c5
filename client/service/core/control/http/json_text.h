// JSON text the way the service's clients expect it: invalid UTF-8 replaced by U+FFFD, and <, >, &, U+2028
// and U+2029 written as \u escapes so that a JSON answer can never be read as HTML or break a script.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zelto::control {

// Compact when `indent` is negative, else indented by that many blanks per level.
std::string EncodeJSON(const nlohmann::json& value, int indent = -1);
std::string EncodeJSON(const nlohmann::ordered_json& value, int indent = -1);

// Escapes <, >, &, U+2028 and U+2029 in JSON text. Safe on whole documents: outside strings JSON text holds
// none of them.
std::string EscapeHTMLInJSON(std::string_view json_text);

// Reads the first JSON value of `text` and ignores whatever follows it, as a streaming decoder does.
// Throws nlohmann::json::parse_error when there is no valid first value (an empty text included) or when
// it nests deeper than common::kMaxJSONNesting.
nlohmann::json DecodeFirstJSONValue(std::string_view text);

}  // namespace zelto::control
