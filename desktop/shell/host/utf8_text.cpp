/*
 * Decodes each sequence by hand and copies it unchanged only when it is complete, not overlong and
 * a Unicode scalar value; anything else becomes one U+FFFD.
 */
#include "desktop/shell/host/utf8_text.h"

#include <cstdint>

namespace zelto::desktop {

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      length = 2, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4, min = 0x10000;
    }
    // A stray continuation byte or a lead of 0xF8 and above leaves length 0, and a sequence cut
    // off by the end of the text fails here; either is replaced.
    bool valid = length != 0 && i + length <= bytes.size();
    std::uint32_t code = length == 2 ? (c & 0x1f) : length == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xc0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3f);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the 2-byte minimum 0x80), values past
    // U+10FFFF, and the surrogates D800..DFFF.
    if (valid && (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))) valid = false;
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
      // Skip the continuation bytes of the broken sequence so it becomes one replacement character.
      while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xc0) == 0x80 && length > 1) {
        ++i;
        --length;
      }
    }
  }
  return out;
}

}  // namespace zelto::desktop
