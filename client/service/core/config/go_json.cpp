#include "client/service/core/config/go_json.h"

#include "client/service/common/format.h"

namespace zelto::config::detail {

void ThrowTypeMismatch(std::string_view json_type, std::string_view field, std::string_view target) {
  const std::string message =
      field.empty()
          ? common::Sprintf("cannot unmarshal %s into %s", json_type, target)
          : common::Sprintf("cannot unmarshal %s into field %s of type %s", json_type, field, target);
  throw nlohmann::json::type_error::create(302, message, nullptr);
}

std::string JsonErrorText(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace zelto::config::detail
