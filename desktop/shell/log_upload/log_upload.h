// The log upload behind upload_service_log_command: the service log, the service's crash logs, the program's
// own log and the system log's recent lines mentioning the product, each masked, compressed and stored as an
// object in the log bucket, followed by a chat alert.
#pragma once

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/shell/log_upload/event_log_api.h"
#include "desktop/shell/log_upload/log_objects.h"
#include "desktop/shell/log_upload/log_text.h"
#include "desktop/shell/log_upload/upload_log_params.h"

namespace zelto::desktop {

struct UploadResult {
  bool success = false;
  std::vector<UploadedFile> uploaded_files;  // in the order service, crash, desktop, system
  std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const UploadResult& result);

// Where a run stores and what it reads of the system log; the defaults are the program's own.
struct LogUploadSetup {
  LogUploadEndpoints endpoints = configured_log_upload_endpoints();
  evt::JournalSource system_log;
};

// The service's log folder, by the mapping the service itself uses: <ProgramData>/zelto/logs.
std::filesystem::path service_log_dir();

// Blocking; never fails: failures are reported inside the result. Once `cancelled` is set the transfer under
// way ends early and the run stops before its next step, without a chat alert.
UploadResult upload_service_logs(const UploadLogParams& params, const LogUploadSetup& setup,
                                 const std::atomic<bool>& cancelled);

}  // namespace zelto::desktop
