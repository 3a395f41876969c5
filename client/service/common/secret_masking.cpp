#include "client/service/common/secret_masking.h"

namespace zelto::common {
namespace {

// The scrubbers read the text in one pass each, without regular expressions: a backtracking matcher recurses
// per character and overflows the stack on a long word (30,000 characters), which a report may well quote.

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsSchemeChar(char c) {
  return IsLetter(c) || IsDigit(c) || c == '+' || c == '.' || c == '-';
}
bool IsDomainChar(char c) {
  return IsLetter(c) || IsDigit(c) || c == '.' || c == '-';
}
bool IsMailboxChar(char c) {
  return IsDomainChar(c) || c == '_' || c == '%' || c == '+';
}

// "scheme://user@host" loses "user@" (everything between "://" and the first "@" that comes before any
// "/" or white space); the scheme is a letter and then letters, digits, "+", "." or "-".
std::string DropUserParts(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 1)) {
    bool scheme = false;
    for (std::size_t i = at; i > copied && IsSchemeChar(text[i - 1]); --i)
      scheme = scheme || IsLetter(text[i - 1]);
    if (!scheme) continue;
    const std::size_t user = at + 3;
    std::size_t end = user;
    while (end < text.size() && text[end] != '/' && text[end] != '@' && !IsSpace(text[end])) ++end;
    if (end == user || end == text.size() || text[end] != '@') continue;
    out.append(text.substr(copied, user - copied));
    copied = end + 1;
    at = end;
  }
  return out.append(text.substr(copied));
}

// "name=value" after the start, white space, "?", "&" or ";", for the names of credentials (any letter
// case): the value (up to "&", "#" or white space) becomes "[Filtered]".
std::string FilterCredentialParameters(std::string_view text) {
  static constexpr std::string_view kNames[] = {"token",    "access_token", "auth", "key",
                                                "password", "secret",       "sig",  "signature"};
  const auto name_end = [text](std::size_t at) -> std::size_t {
    for (std::string_view name : kNames) {
      if (at + name.size() >= text.size() || text[at + name.size()] != '=') continue;
      bool same = true;
      for (std::size_t i = 0; same && i < name.size(); ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        same = c == name[i];
      }
      if (same) return at + name.size() + 1;
    }
    return 0;
  };
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t value = at == 0 ? name_end(0) : 0;
    if (value == 0 && (IsSpace(text[at]) || text[at] == '?' || text[at] == '&' || text[at] == ';')) {
      value = name_end(at + 1);
    }
    if (value == 0) {
      out += text[at++];
      continue;
    }
    out.append(text.substr(at, value - at)).append("[Filtered]");
    at = value;
    while (at < text.size() && text[at] != '&' && text[at] != '#' && !IsSpace(text[at])) ++at;
  }
  return out;
}

// Mail addresses (a mailbox, "@", a domain ending in "." and two or more letters) become "[email]".
std::string MaskMailAddresses(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::size_t start = at;
    while (start > copied && IsMailboxChar(text[start - 1])) --start;
    if (start == at) continue;
    std::size_t domain_end = at + 1;
    while (domain_end < text.size() && IsDomainChar(text[domain_end])) ++domain_end;
    // The last "." of the domain with a character before it and two letters after it, then all its letters.
    std::size_t end = 0;
    for (std::size_t dot = domain_end; end == 0 && dot-- > at + 2;) {
      if (text[dot] == '.' && dot + 2 < domain_end && IsLetter(text[dot + 1]) && IsLetter(text[dot + 2])) {
        end = dot + 1;
        while (end < domain_end && IsLetter(text[end])) ++end;
      }
    }
    if (end == 0) continue;
    out.append(text.substr(copied, start - copied)).append("[email]");
    copied = end;
    at = end - 1;
  }
  return out.append(text.substr(copied));
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  return MaskMailAddresses(FilterCredentialParameters(DropUserParts(text)));
}

}  // namespace zelto::common
