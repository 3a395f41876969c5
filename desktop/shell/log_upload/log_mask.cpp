#include "desktop/shell/log_upload/log_mask.h"

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace zelto::desktop {
namespace {

constexpr std::string_view kMask = "***";

constexpr std::array<std::string_view, 6> kSecretKeys = {"token",       "password",     "secret",
                                                         "accessToken", "refreshToken", "verificationCode"};

constexpr std::array<std::string_view, 3> kHeaderMarkers = {"Authorization: Bearer ", "Authorization: Basic ",
                                                            "X-J6-Token: "};

// Where a value found after a marker ends: [begin, end) is replaced, the text from `end` on is kept.
struct ValueSpan {
  std::size_t begin;
  std::size_t end;
};

// Finds the next value of one marker form at or after `from`; nothing when there is none.
using ValueFinder = std::function<std::optional<ValueSpan>(std::string_view line, std::size_t from)>;

// Applies one finder over the whole line; the line is rebuilt only when a value was found.
void replace_values(std::string& line, const ValueFinder& find) {
  auto span = find(line, 0);
  if (!span) return;
  std::string out;
  std::size_t copied = 0;
  for (; span; span = find(line, span->end)) {
    out.append(line, copied, span->begin - copied);
    out.append(kMask);
    copied = span->end;
    if (span->end >= line.size()) break;
  }
  out.append(line, copied);
  line = std::move(out);
}

std::size_t backslashes_before(std::string_view line, std::size_t pos, std::size_t floor) {
  std::size_t count = 0;
  while (pos > floor && line[pos - 1] == '\\') {
    --pos;
    ++count;
  }
  return count;
}

// The end of a JSON string value that starts at `begin`. Plain (depth 0): the first quote after an even run
// of backslashes. Escaped once (depth 1): a quote after a run of 4k+1 backslashes closes the value (its last
// backslash and the quote are kept), 4k+3 is an escaped quote inside the value, and an even run ends the
// enclosing string itself. Without a closing quote the value runs to the end of the line.
std::size_t json_value_end(std::string_view line, std::size_t begin, int depth) {
  for (std::size_t quote = line.find('"', begin); quote != std::string_view::npos;
       quote = line.find('"', quote + 1)) {
    const std::size_t run = backslashes_before(line, quote, begin);
    if (depth == 0) {
      if (run % 2 == 0) return quote;
    } else if (run % 4 == 1) {
      return quote - 1;
    } else if (run % 2 == 0) {
      return quote;
    }
  }
  return line.size();
}

std::size_t skip_blanks(std::string_view line, std::size_t pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  return pos;
}

bool starts_with_at(std::string_view line, std::size_t pos, std::string_view text) {
  return line.substr(pos, text.size()) == text;
}

// "key" : "  (depth 0) or  \"key\" : \"  (depth 1).
ValueFinder json_member_finder(std::string_view key, int depth) {
  const std::string quote = depth == 0 ? "\"" : "\\\"";
  const std::string name = quote + std::string(key) + quote;
  return [name, quote, depth](std::string_view line, std::size_t from) -> std::optional<ValueSpan> {
    for (std::size_t at = line.find(name, from); at != std::string_view::npos; at = line.find(name, at + 1)) {
      std::size_t pos = skip_blanks(line, at + name.size());
      if (pos >= line.size() || line[pos] != ':') continue;
      pos = skip_blanks(line, pos + 1);
      if (!starts_with_at(line, pos, quote)) continue;
      const std::size_t begin = pos + quote.size();
      return ValueSpan{begin, json_value_end(line, begin, depth)};
    }
    return std::nullopt;
  };
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~+/=").find(c) != std::string_view::npos;
}

ValueFinder header_finder(std::string_view marker) {
  return [marker](std::string_view line, std::size_t from) -> std::optional<ValueSpan> {
    const std::size_t at = line.find(marker, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t begin = at + marker.size();
    std::size_t end = begin;
    while (end < line.size() && is_token_char(line[end])) ++end;
    return ValueSpan{begin, end};
  };
}

// Characters of a URL's user information (RFC 3986: unreserved, percent-encoded, sub-delimiters, ":").
bool is_userinfo_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~%!$&'()*+,;=:").find(c) != std::string_view::npos;
}

std::optional<ValueSpan> find_url_user_part(std::string_view line, std::size_t from) {
  for (std::size_t at = line.find("://", from); at != std::string_view::npos; at = line.find("://", at + 1)) {
    const std::size_t begin = at + 3;
    std::size_t end = begin;
    while (end < line.size() && is_userinfo_char(line[end])) ++end;
    if (end > begin && end < line.size() && line[end] == '@') return ValueSpan{begin, end};
  }
  return std::nullopt;
}

const std::vector<ValueFinder>& finders() {
  static const std::vector<ValueFinder> all = [] {
    std::vector<ValueFinder> list;
    for (int depth : {0, 1}) {
      for (std::string_view key : kSecretKeys) list.push_back(json_member_finder(key, depth));
    }
    for (std::string_view marker : kHeaderMarkers) list.push_back(header_finder(marker));
    list.push_back(find_url_user_part);
    return list;
  }();
  return all;
}

}  // namespace

std::string mask_line(std::string_view line) {
  std::string text(line);
  for (const auto& find : finders()) replace_values(text, find);
  return text;
}

std::string mask_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    out.append(mask_line(text.substr(start, end - start)));
    if (newline == std::string_view::npos) break;
    out.push_back('\n');
    start = newline + 1;
  }
  return out;
}

}  // namespace zelto::desktop
