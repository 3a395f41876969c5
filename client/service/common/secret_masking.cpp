#include "client/service/common/secret_masking.h"

#include <regex>

namespace zelto::common {

std::string MaskSecrets(std::string_view text) {
  static const std::regex kUserPart(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/\s@]+@)");
  static const std::regex kTokenParam(
      R"(((?:^|[?&;\s])(?:token|access_token|auth|key|password|secret|sig|signature)=)[^&\s#]*)",
      std::regex::icase);
  static const std::regex kEmail(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})");
  std::string out = std::regex_replace(std::string(text), kUserPart, "$1");
  out = std::regex_replace(out, kTokenParam, "$1[Filtered]");
  return std::regex_replace(out, kEmail, "[email]");
}

}  // namespace zelto::common
