#include "client/service/common/endpoint_settings.h"

#include <cstdlib>

namespace zelto::common {

std::string EndpointSetting(std::string_view name, std::string_view build_value) {
  const std::string variable = "ZELTO_" + std::string(name);
  const char* value = std::getenv(variable.c_str());
  if (value != nullptr && *value != '\0') return value;
  return std::string(build_value);
}

}  // namespace zelto::common
