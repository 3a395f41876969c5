// The log-upload command's answer while no log bucket is configured in the program: nothing can be stored,
// so every run reports that all uploads failed.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands_args.h"

namespace zelto::desktop {

struct UploadResult {
  bool success = false;
  std::vector<nlohmann::ordered_json> uploaded_files;
  std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const UploadResult& result);

// Blocking; never fails.
UploadResult upload_service_logs(const UploadLogParams& params);

}  // namespace zelto::desktop
