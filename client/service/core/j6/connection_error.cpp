#include "client/service/core/j6/connection_error.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cerrno>
#include <span>
#include <string_view>

#include "client/service/common/enum_names.h"

namespace zelto::j6 {
namespace {

using Keywords = std::span<const std::string_view>;

constexpr std::string_view kAuthKeywords[] = {"401",          "402",       "403",
                                              "unauthorized", "forbidden", "payment required"};
constexpr std::string_view kTLSKeywords[] = {"certificate",
                                             "x509",
                                             "tls:",
                                             "ssl",
                                             "handshake failure",
                                             "bad certificate",
                                             "certificate verify failed",
                                             "certificate has expired",
                                             "certificate signed by unknown authority"};
constexpr std::string_view kFatalNetworkKeywords[] = {"connection refused", "no such host",
                                                      "no route to host",   "network is unreachable",
                                                      "host is down",       "protocol not available"};
constexpr std::string_view kTemporaryNetworkKeywords[] = {
    "timeout", "deadline exceeded", "temporary failure", "try again", "connection reset", "broken pipe",
    "eof",     "i/o timeout"};

bool ContainsAny(std::string_view text, Keywords keywords) {
  for (std::string_view word : keywords) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

bool IsIPAddress(std::string_view text) {
  if (const auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(text), ec);
  return !ec;
}

bool IsPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// A DNS name with at least two labels: letters, digits and hyphens.
bool IsHostName(std::string_view text) {
  if (text.find('.') == std::string_view::npos) return false;
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-') {
      ++label;
    } else {
      return false;
    }
  }
  return label != 0;
}

bool IsHost(std::string_view text) {
  return IsIPAddress(text) || IsHostName(text) || text == "localhost";
}

// An address as error texts write one: 192.0.2.1, 2001:db8::1, tunnel.test, any of them with a port
// (IPv6 then in brackets: [2001:db8::1]:443), or a URL naming one.
bool IsAddress(std::string_view token) {
  if (IsIPAddress(token) || IsHostName(token)) return true;
  // A URL counts as the address it names: wss://tunnel.test:8403/j6v3.
  if (const auto scheme = token.find("://"); scheme != std::string_view::npos) {
    std::string_view authority = token.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return IsAddress(authority);
  }
  std::string_view host = token;
  if (const auto colon = token.rfind(':');
      colon != std::string_view::npos && IsPort(token.substr(colon + 1))) {
    host = token.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return IsIPAddress(host.substr(1, host.size() - 2));
  return host != token && IsHost(host);
}

// Drops the punctuation that error texts put around an address ("dial tcp 192.0.2.1:443: ...",
// "(192.0.2.1)", "\"tunnel.test:8403\"").
std::string_view Trimmed(std::string_view piece) {
  constexpr std::string_view kLeading = "(\"'<";
  constexpr std::string_view kTrailing = ":,;.)\"'>";
  while (!piece.empty() && kLeading.find(piece.front()) != std::string_view::npos) piece.remove_prefix(1);
  while (!piece.empty() && kTrailing.find(piece.back()) != std::string_view::npos) piece.remove_suffix(1);
  return piece;
}

// The error's text in lower case, every address and port removed. Pieces are separated by white space
// and by "->" (Go writes "read tcp 10.0.0.2:5555->192.0.2.1:443: ...").
std::string KeywordText(std::string_view message) {
  std::string out;
  std::size_t start = 0;
  auto emit = [&out](std::string_view piece) {
    if (IsAddress(Trimmed(piece))) return;
    if (!out.empty()) out.push_back(' ');
    for (char c : piece) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  };
  while (start <= message.size()) {
    std::size_t end = message.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = message.size();
    std::string_view word = message.substr(start, end - start);
    for (std::size_t arrow; (arrow = word.find("->")) != std::string_view::npos;) {
      emit(word.substr(0, arrow));
      word.remove_prefix(arrow + 2);
    }
    emit(word);
    start = end + 1;
  }
  return out;
}

bool isAuthError(std::string_view text) {
  return ContainsAny(text, kAuthKeywords);
}
bool isTLSError(std::string_view text) {
  return ContainsAny(text, kTLSKeywords);
}

ErrorCategory CategoryOfErrno(int code) {
  switch (code) {
    case ENOENT:
    case ECONNREFUSED:
      return ErrorCategory::kFatal;
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPIPE:
    case ETIMEDOUT:
      return ErrorCategory::kTemporary;
    default:
      return ErrorCategory::kUnknown;
  }
}

// Our errors carry no separate network-operation layer: a wrapped cause's text is part of the whole
// text, so the errno and then the whole text decide.
ErrorCategory classifyNetworkError(const common::Error& error, std::string_view text) {
  for (const common::Error* e = &error; e != nullptr; e = e->Cause()) {
    if (e->Errno() != 0) return CategoryOfErrno(e->Errno());
  }
  if (ContainsAny(text, kFatalNetworkKeywords)) return ErrorCategory::kFatal;
  if (ContainsAny(text, kTemporaryNetworkKeywords)) return ErrorCategory::kTemporary;
  return ErrorCategory::kUnknown;
}

// The name of each category and the failures after the first an address may have before the callback.
struct CategoryEntry {
  const char* name;
  int retry_limit;
};
constexpr std::array<CategoryEntry, 4> kCategories{{
    {"unknown", 3},
    {"fatal", 2},
    {"temporary", 5},
    {"auth", 0},
}};
static_assert(kCategories.size() == common::EnumCount<ErrorCategory::kAuth>);
constexpr CategoryEntry kUnknownCategory = kCategories[static_cast<std::size_t>(ErrorCategory::kUnknown)];

}  // namespace

const char* ToString(ErrorCategory category) {
  return common::EnumEntry(kCategories, category, kUnknownCategory).name;
}

int RetryLimit(ErrorCategory category) {
  return common::EnumEntry(kCategories, category, kUnknownCategory).retry_limit;
}

ErrorCategory ClassifyError(const common::Error* error) {
  if (error == nullptr) return ErrorCategory::kUnknown;
  const std::string text = KeywordText(error->Message());
  if (isAuthError(text)) return ErrorCategory::kAuth;
  if (isTLSError(text)) return ErrorCategory::kFatal;
  return classifyNetworkError(*error, text);
}

bool IsClientFatalError(const common::Error* error) {
  if (error == nullptr) return false;
  return error->AnyInChain([](const common::Error& e) {
    const auto status = e.HttpStatus();
    return status == 401 || status == 402 || status == 403;
  });
}

bool ConnectionError::ShouldRetry() const {
  return Category != ErrorCategory::kAuth && Retries < RetryLimit(Category);
}

}  // namespace zelto::j6
