#include "tests/support/program_data.h"

#include <cstdlib>
#include <string_view>

namespace zelto::testing {

ScopedProgramData::ScopedProgramData() {
  const char* given = std::getenv("ProgramData");
  if (given != nullptr && std::string_view(given).find_first_not_of(" \t\n\r\v\f") != std::string_view::npos)
    return;
  folder_.emplace();
  env_.emplace("ProgramData", folder_->path().string());
}

}  // namespace zelto::testing
