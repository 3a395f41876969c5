/*
 * Copies the text byte by byte, replacing each markup-special byte with its entity. Bytes of
 * multi-byte UTF-8 characters never match these ASCII characters. For example a<"b with quotes
 * gives a&lt;&quot;b&quot;.
 */
#include "desktop/shell/log_upload/markup_escape.h"

namespace zelto::desktop {

std::string escape_markup(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (quotes && c == '\'') {
      out += "&apos;";
    } else if (quotes && c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zelto::desktop
