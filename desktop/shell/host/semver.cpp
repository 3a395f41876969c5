#include "desktop/shell/host/semver.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

namespace zelto::desktop {
namespace {

// Longer version texts are refused outright; real ones are a few dozen characters. The text is read in one
// pass without recursion, so its length costs no stack.
constexpr std::size_t kMaxVersionLength = 256;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_digit);
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// A dot-separated list of non-empty identifiers of [0-9A-Za-z-]; `no_leading_zero` refuses numeric ones
// with a leading zero (pre-release identifiers).
bool valid_identifiers(std::string_view text, bool no_leading_zero) {
  return std::ranges::all_of(split_dots(text), [no_leading_zero](std::string_view identifier) {
    if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), is_identifier_char))
      return false;
    return !(no_leading_zero && identifier.size() > 1 && identifier[0] == '0' && all_digits(identifier));
  });
}

// A numeric field without a leading zero that fits 64 bits.
bool read_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || !all_digits(text) || (text.size() > 1 && text[0] == '0')) return false;
  return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
}

int sign(int value) {
  return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

int compare_pre_release(std::string_view a, std::string_view b) {
  // A version without a pre-release ranks above one with it.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  auto left = split_dots(a), right = split_dots(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool x = all_digits(left[i]), y = all_digits(right[i]);
    if (x && y) {
      // Numbers without leading zeros, of any length: the longer one is the greater.
      if (left[i].size() != right[i].size()) return left[i].size() < right[i].size() ? -1 : 1;
      if (int c = left[i].compare(right[i]); c != 0) return sign(c);
    } else if (x || y) {
      return x ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = left[i].compare(right[i]); c != 0) {
      return sign(c);
    }
  }
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

}  // namespace

bool parse_semver(const std::string& text, SemVer& out) {
  if (text.size() > kMaxVersionLength) return false;
  std::string_view rest(text);
  SemVer v;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return false;
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return false;
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string_view> numbers = split_dots(rest);
  if (numbers.size() != 3 || !read_number(numbers[0], v.major) || !read_number(numbers[1], v.minor) ||
      !read_number(numbers[2], v.patch)) {
    return false;
  }
  out = std::move(v);
  return true;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return compare_pre_release(a.pre_release, b.pre_release);
}

}  // namespace zelto::desktop
