#include "client/service/common/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "client/service/common/enum_names.h"

namespace zelto::common {
namespace {

struct Spec {
  bool minus = false;  // pad on the right
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
  int width = -1;
  int precision = -1;
};

std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string Pad(std::string text, const Spec& spec) {
  if (spec.width < 0) return text;
  const std::size_t runes = RuneCount(text);
  if (runes >= static_cast<std::size_t>(spec.width)) return text;
  const std::string fill(static_cast<std::size_t>(spec.width) - runes, ' ');
  return spec.minus ? text + fill : fill + text;
}

std::string FormatInteger(std::uint64_t magnitude, bool negative, int base, bool upper, const Spec& spec) {
  char buffer[80];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, base);
  std::string digits(buffer, end);
  if (upper) {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (spec.precision >= 0) {
    if (spec.precision == 0 && magnitude == 0) digits.clear();
    if (digits.size() < static_cast<std::size_t>(spec.precision)) {
      digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
    }
  }
  std::string prefix;
  if (negative) {
    prefix = "-";
  } else if (spec.plus) {
    prefix = "+";
  } else if (spec.space) {
    prefix = " ";
  }
  if (spec.sharp && base == 16) prefix += upper ? "0X" : "0x";
  if (spec.zero && !spec.minus && spec.precision < 0 && spec.width > 0) {
    const std::size_t total = prefix.size() + digits.size();
    if (total < static_cast<std::size_t>(spec.width)) {
      digits.insert(0, static_cast<std::size_t>(spec.width) - total, '0');
    }
  }
  return Pad(prefix + digits, spec);
}

std::string FormatSigned(std::int64_t value, int base, bool upper, const Spec& spec) {
  const bool negative = value < 0;
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  return FormatInteger(magnitude, negative, base, upper, spec);
}

// Go's %v (and %g without precision) for a float64: the shortest digits that read back the same,
// in exponent form when the decimal exponent is below -4 or at least 6 ("1e+06", "123456").
std::string FormatShortestFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e_pos = sci.find('e');
  const int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
  std::string_view mantissa = sci.substr(0, e_pos);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_text;
  }
  if (exponent < 0) {
    return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_digits) {
    return out + digits + std::string(int_digits - digits.size(), '0');
  }
  return out + digits.substr(0, int_digits) + "." + digits.substr(int_digits);
}

std::string FormatFloat(double value, char verb, const Spec& spec) {
  std::string text;
  if ((verb == 'v' || verb == 'g') && spec.precision < 0) {
    text = FormatShortestFloat(value);
    if (spec.plus && !std::signbit(value) && !std::isnan(value)) text.insert(0, "+");
  } else if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value > 0 ? "+Inf" : "-Inf";
  } else {
    const std::chars_format style = verb == 'e'   ? std::chars_format::scientific
                                    : verb == 'f' ? std::chars_format::fixed
                                                  : std::chars_format::general;
    const int precision = std::min(spec.precision < 0 ? 6 : spec.precision, 100);
    // Fixed style writes every integer digit (309 for the largest doubles); the other styles at most
    // a sign, one digit, a point, the fraction and an exponent.
    const std::size_t integer_digits = style == std::chars_format::fixed && std::abs(value) >= 1
                                           ? static_cast<std::size_t>(std::log10(std::abs(value))) + 1
                                           : 1;
    text.resize(integer_digits + static_cast<std::size_t>(precision) + 16);
    const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value, style, precision);
    text.resize(ec == std::errc() ? static_cast<std::size_t>(end - text.data()) : 0);
    if (!std::signbit(value) && (spec.plus || spec.space)) text.insert(0, spec.plus ? "+" : " ");
  }
  if (spec.zero && !spec.minus && spec.width > 0 && text.size() < static_cast<std::size_t>(spec.width) &&
      std::isfinite(value)) {
    const std::size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
    text.insert(sign, static_cast<std::size_t>(spec.width) - text.size(), '0');
  }
  return Pad(std::move(text), spec);
}

std::string HexOfBytes(std::string_view bytes, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* table = upper ? kUpper : kLower;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(table[c >> 4]);
    out.push_back(table[c & 0x0F]);
  }
  return out;
}

// The text form every value has under %v.
std::string PlainText(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::Nil:
      return "<nil>";
    case FormatArg::Kind::Bool:
      return a.i != 0 ? "true" : "false";
    case FormatArg::Kind::Int:
      return std::to_string(a.i);
    case FormatArg::Kind::Uint:
      return std::to_string(a.u);
    case FormatArg::Kind::Float:
      return FormatShortestFloat(a.f);
    case FormatArg::Kind::String:
      return a.s;
    case FormatArg::Kind::Error:
      return a.error->Message();
    case FormatArg::Kind::Duration:
      return FormatDuration(std::chrono::nanoseconds(a.i));
  }
  return {};
}

// The Go type name of each kind of value, as bad-verb texts show it.
constexpr std::array<const char*, 8> kKindTypeNames{
    "<nil>", "bool", "int", "uint", "float64", "string", "*errors.errorString", "time.Duration"};
static_assert(kKindTypeNames.size() == EnumCount<FormatArg::Kind::Duration>);

const char* TypeName(const FormatArg& a) {
  return EnumEntry(kKindTypeNames, a.kind, "?");
}

std::string BadVerb(char verb, const FormatArg& a) {
  std::string out = "%!";
  out += verb;
  out += '(';
  if (a.kind == FormatArg::Kind::Nil) {
    out += "<nil>";
  } else {
    out += TypeName(a);
    out += '=';
    out += PlainText(a);
  }
  out += ')';
  return out;
}

std::string FormatOne(char verb, const Spec& spec, const FormatArg& a, const Error** wrapped) {
  using Kind = FormatArg::Kind;
  switch (verb) {
    case 'v':
      switch (a.kind) {
        case Kind::Int:
          return FormatSigned(a.i, 10, false, spec);
        case Kind::Uint:
          return FormatInteger(a.u, false, 10, false, spec);
        case Kind::Float:
          return FormatFloat(a.f, 'v', spec);
        default:
          return Pad(PlainText(a), spec);
      }
    case 'd':
      if (a.kind == Kind::Int || a.kind == Kind::Duration || a.numbered)
        return FormatSigned(a.i, 10, false, spec);
      if (a.kind == Kind::Uint) return FormatInteger(a.u, false, 10, false, spec);
      return BadVerb(verb, a);
    case 's':
      if (a.kind == Kind::String || a.kind == Kind::Error || a.kind == Kind::Duration) {
        std::string text = PlainText(a);
        if (spec.precision >= 0) {
          std::size_t runes = 0, i = 0;
          for (; i < text.size(); ++i) {
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 &&
                runes++ == static_cast<std::size_t>(spec.precision)) {
              break;
            }
          }
          text.resize(i);
        }
        return Pad(std::move(text), spec);
      }
      return BadVerb(verb, a);
    case 'q':
      if (a.kind == Kind::String || a.kind == Kind::Error || a.kind == Kind::Duration) {
        return Pad(Quote(PlainText(a)), spec);
      }
      return BadVerb(verb, a);
    case 'w':
      if (a.kind == Kind::Error) {
        if (wrapped != nullptr && *wrapped == nullptr) *wrapped = a.error;
        return Pad(a.error->Message(), spec);
      }
      return BadVerb(verb, a);
    case 't':
      if (a.kind == Kind::Bool) return Pad(PlainText(a), spec);
      return BadVerb(verb, a);
    case 'x':
    case 'X':
      if (a.kind == Kind::Int) return FormatSigned(a.i, 16, verb == 'X', spec);
      if (a.kind == Kind::Uint) return FormatInteger(a.u, false, 16, verb == 'X', spec);
      if (a.kind == Kind::String) return Pad(HexOfBytes(a.s, verb == 'X'), spec);
      return BadVerb(verb, a);
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      if (a.kind == Kind::Float) return FormatFloat(a.f, verb == 'F' ? 'f' : verb, spec);
      return BadVerb(verb, a);
    default:
      return BadVerb(verb, a);
  }
}

int ParseNumber(std::string_view format, std::size_t& i) {
  int value = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    value = std::min(value * 10 + (format[i] - '0'), 1000000);
    ++i;
  }
  return value;
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args, const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next_arg = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;
    Spec spec;
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '-') {
        spec.minus = true;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else {
        break;
      }
    }
    if (i < format.size() && format[i] >= '1' && format[i] <= '9') spec.width = ParseNumber(format, i);
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.precision = ParseNumber(format, i);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next_arg >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    out += FormatOne(verb, spec, args[next_arg++], wrapped);
  }
  if (next_arg < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next_arg; k < args.size(); ++k) {
      if (k != next_arg) out += ", ";
      out += TypeName(args[k]);
      out += '=';
      out += PlainText(args[k]);
    }
    out += ')';
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t ns = duration.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  std::uint64_t u = negative ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);

  // Appends value / 10^digits with its fraction, trailing zeros dropped, and returns the whole part.
  auto with_fraction = [](std::uint64_t value, int digits, std::string& text) {
    std::string fraction;
    bool significant = false;
    for (int k = 0; k < digits; ++k) {
      const auto digit = static_cast<char>('0' + value % 10);
      significant = significant || digit != '0';
      if (significant) fraction.insert(fraction.begin(), digit);
      value /= 10;
    }
    if (!fraction.empty()) text = "." + fraction + text;
    return value;
  };

  std::string text;
  if (u < 1'000'000'000ULL) {
    std::string unit;
    int digits = 0;
    if (u < 1'000ULL) {
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      unit = "µs";
      digits = 3;
    } else {
      unit = "ms";
      digits = 6;
    }
    text = unit;
    const std::uint64_t whole = with_fraction(u, digits, text);
    text = std::to_string(whole) + text;
  } else {
    text = "s";
    std::uint64_t seconds = with_fraction(u, 9, text);
    text = std::to_string(seconds % 60) + text;
    const std::uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      text = std::to_string(minutes % 60) + "m" + text;
      const std::uint64_t hours = minutes / 60;
      if (hours > 0) text = std::to_string(hours) + "h" + text;
    }
  }
  return negative ? "-" + text : text;
}

namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point, or -1 for an invalid byte (consumed alone).
long DecodeRune(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length = 0;
  long rune = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    rune = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    rune = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    rune = b0 & 0x07;
  } else {
    ++i;
    return -1;
  }
  if (i + static_cast<std::size_t>(length) > text.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    rune = (rune << 6) | (b & 0x3F);
  }
  static constexpr long kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMinimum[length] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += static_cast<std::size_t>(length);
  return rune;
}

// Non-ASCII runes Go does not count as printable: controls, spaces other than U+0020, format marks.
bool IsPrintable(long rune) {
  if (rune < 0x20 || rune == 0x7F) return false;
  if (rune >= 0x80 && rune <= 0xA0) return false;
  switch (rune) {
    case 0xAD:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (rune >= 0x2000 && rune <= 0x200F) return false;
  if (rune >= 0x202A && rune <= 0x202E) return false;
  if (rune >= 0x2060 && rune <= 0x206F) return false;
  if (rune >= 0xFFF9 && rune <= 0xFFFB) return false;
  if (rune >= 0xE000 && rune <= 0xF8FF) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  char buffer[24];
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const long rune = DecodeRune(text, i);
    if (rune < 0) {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(text[start]));
      out += buffer;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintable(rune)) {
      out.append(text.substr(start, i - start));
    } else if (rune < 0x80) {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(rune));
      out += buffer;
    } else if (rune < 0x10000) {
      std::snprintf(buffer, sizeof buffer, "\\u%04lx", rune);
      out += buffer;
    } else {
      std::snprintf(buffer, sizeof buffer, "\\U%08lx", rune);
      out += buffer;
    }
  }
  out += '"';
  return out;
}

}  // namespace zelto::common
