/*
 * Turns an UploadResult into JSON in the order success, uploaded_files, error, with error null
 * when absent. Answers every upload with the same failure after logging its reason.
 */
#include "log_upload.h"

#include "log.h"

namespace zelto::desktop {

nlohmann::ordered_json to_json(const UploadResult& result) {
  nlohmann::ordered_json out;
  out["success"] = result.success;
  out["uploaded_files"] = result.uploaded_files;
  out["error"] = result.error ? nlohmann::ordered_json(*result.error) : nullptr;
  return out;
}

UploadResult upload_service_logs(const UploadLogParams& params) {
  log_info(target::kLogUpload, "Starting service log upload: reason=" + params.reason);
  return {false, {}, "All uploads failed: log bucket is not configured"};
}

}  // namespace zelto::desktop
