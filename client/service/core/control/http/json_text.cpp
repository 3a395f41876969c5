/*
 * Produces and reads the JSON text the control endpoints exchange. Both EncodeJSON overloads dump
 * through one template, replacing invalid UTF-8, and then pass the text through EscapeHTMLInJSON.
 * DecodeFirstJSONValue checks nesting depth before it parses.
 */
#include "client/service/core/control/http/json_text.h"

#include <sstream>

#include "client/service/common/json_nesting.h"

namespace zelto::control {

namespace {

template <class Json>
std::string Encode(const Json& value, int indent) {
  // With ensure_ascii false, non-ASCII characters stay as raw UTF-8. U+2028 and U+2029 therefore
  // arrive as three-byte sequences that the escaper must catch.
  return EscapeHTMLInJSON(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string EncodeJSON(const nlohmann::json& value, int indent) {
  return Encode(value, indent);
}
std::string EncodeJSON(const nlohmann::ordered_json& value, int indent) {
  return Encode(value, indent);
}

std::string EscapeHTMLInJSON(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && json_text.substr(i, 2) == "\xE2\x80" && i + 2 < json_text.size() &&
               (json_text[i + 2] == '\xA8' || json_text[i + 2] == '\xA9')) {
      // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR end a line in JavaScript.
      out += json_text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes already written as part of the escape.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

nlohmann::json DecodeFirstJSONValue(std::string_view text) {
  // The depth check runs on the raw text, so input that nests too deeply is refused before the
  // parser recurses into it.
  common::RefuseDeepJSON(text);
  std::istringstream stream{std::string(text)};
  nlohmann::json value;
  // operator>> reads a single value and leaves any trailing text unread. On empty or malformed
  // input it throws.
  stream >> value;
  return value;
}

}  // namespace zelto::control
