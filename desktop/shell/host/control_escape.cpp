/*
 * Appends text to a log line with newline, carriage return and tab written as escapes and every
 * other byte below 0x20, plus 0x7f, written as \x with two lower-case hex digits.
 */
#include "desktop/shell/host/control_escape.h"

namespace zelto::desktop {

void append_control_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Iterating as unsigned char keeps bytes of 0x80 and above from comparing as negative, so they
  // pass unchanged and UTF-8 survives. For example, 0x1b becomes "\x1b".
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace zelto::desktop
