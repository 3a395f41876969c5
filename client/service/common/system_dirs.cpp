#include "client/service/common/system_dirs.h"

#include <cstdlib>
#include <string_view>

namespace zelto::common {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
constexpr const char* kDefaultProgramData = "/var/lib";

}  // namespace

std::filesystem::path ProgramDataDir() {
  const char* value = std::getenv("ProgramData");
  std::string_view text = value != nullptr ? value : "";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return kDefaultProgramData;
  text = text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
  return std::filesystem::path(text).lexically_normal();
}

std::filesystem::path ServiceDataDir() {
  return ProgramDataDir() / "zelto";
}

std::filesystem::path ServiceLogDir() {
  return ServiceDataDir() / "logs";
}

}  // namespace zelto::common
