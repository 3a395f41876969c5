#include "client/service/core/config/jwt_claims.h"

#include <vector>

#include "client/service/common/format.h"
#include "client/service/common/json_nesting.h"
#include "client/service/core/config/base64.h"

namespace zelto::config {
namespace {

std::vector<std::string_view> SplitAtDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

std::string ToGoString(const J6TokenClaims& claims) {
  return common::Sprintf("{%d %s %d}", claims.UserID, claims.DeviceID, claims.Exp);
}

common::Result<J6TokenClaims> ParseJ6TokenClaims(std::string_view token) {
  const auto parts = SplitAtDots(token);
  if (parts.size() != 3) return common::Errorf("invalid JWT format: expected 3 parts, got %d", parts.size());
  auto payload = DecodeBase64RawURL(parts[1]);
  if (!payload) {
    payload = DecodeBase64Std(parts[1]);
    if (!payload) return common::Errorf("failed to decode JWT payload: %w", payload.error());
  }
  try {
    common::RefuseDeepJSON(*payload);
    return nlohmann::json::parse(*payload).get<J6TokenClaims>();
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes what it read; the payload stays out of error texts.
    return common::Errorf("failed to parse JWT claims: %w",
                          common::Errorf("invalid JSON at byte %d", e.byte));
  } catch (const nlohmann::json::exception& e) {
    return common::Errorf("failed to parse JWT claims: %w", common::Error(detail::JsonErrorText(e)));
  }
}

}  // namespace zelto::config
