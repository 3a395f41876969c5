#include "client/service/common/json_error.h"

#include <string_view>

namespace zelto::common {

std::string JSONErrorWithoutInput(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  if (const auto quoted = text.find("; last read: "); quoted != std::string_view::npos)
    text = text.substr(0, quoted);
  return std::string(text);
}

}  // namespace zelto::common
