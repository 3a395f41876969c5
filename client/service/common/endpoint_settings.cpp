#include "client/service/common/endpoint_settings.h"

#include <charconv>
#include <cstdlib>

namespace zelto::common {

std::string EndpointSetting(std::string_view name, std::string_view build_value) {
  const std::string variable = "ZELTO_" + std::string(name);
  const char* value = std::getenv(variable.c_str());
  if (value != nullptr && *value != '\0') return value;
  return std::string(build_value);
}

std::chrono::milliseconds MillisecondsSetting(std::string_view name, std::chrono::milliseconds fallback) {
  const std::string text = EndpointSetting(name, "");
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) return fallback;
  return std::chrono::milliseconds(value);
}

}  // namespace zelto::common
