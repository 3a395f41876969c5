#include "client/service/core/config/base64.h"

#include <array>
#include <cstdint>

#include "client/service/common/format.h"

namespace zelto::config {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

common::Error IllegalAt(std::size_t offset) {
  return common::Errorf("illegal base64 data at input byte %d", offset);
}

common::Result<std::string> Decode(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = int(i);

  std::string out;
  std::uint32_t bits = 0;
  int bit_count = 0;
  std::size_t symbols = 0;  // alphabet characters read
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    const int value = values[static_cast<unsigned char>(c)];
    if (value < 0) return IllegalAt(i);
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    ++symbols;
    if (bit_count >= 8) {
      bit_count -= 8;
      out += static_cast<char>((bits >> bit_count) & 0xff);
    }
  }
  const std::size_t tail = symbols % 4;  // symbols of the last, partial quantum
  if (tail == 1) return IllegalAt(i);
  if (!padded) {
    if (i < text.size()) return IllegalAt(i);  // "=" in an unpadded text
    return out;
  }
  // Padded: the partial quantum is completed by exactly 4 - tail "=" and nothing follows.
  std::size_t padding = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c != '=' || tail == 0 || padding == 4 - tail) return IllegalAt(i);
    ++padding;
  }
  if (tail != 0 && padding != 4 - tail) return IllegalAt(text.size());
  return out;
}

}  // namespace

common::Result<std::string> DecodeBase64RawURL(std::string_view text) {
  return Decode(text, kURLAlphabet, false);
}

common::Result<std::string> DecodeBase64Std(std::string_view text) {
  return Decode(text, kStdAlphabet, true);
}

}  // namespace zelto::config
