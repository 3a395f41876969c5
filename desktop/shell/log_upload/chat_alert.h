// The summary message to the support team's chat webhook after a log upload. Values from the upload's
// parameters are escaped for the chat's markup, so they can neither form links nor mention anyone.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/log_upload/log_objects.h"
#include "desktop/shell/log_upload/upload_log_params.h"

namespace zelto::desktop {

// The message {"text", "attachments": [{"color", "title", "text", "fields", "ts"}]} with links to the stored
// objects; `ts` in Unix seconds.
nlohmann::ordered_json build_slack_message(const UploadLogParams& params,
                                           const std::vector<UploadedFile>& files,
                                           std::string_view bucket_base_url, std::int64_t ts);

// Posts the message; returns the failure text, nothing when it was delivered. `cancelled` ends the POST
// early.
std::optional<std::string> send_slack_alert(const UploadLogParams& params,
                                            const std::vector<UploadedFile>& files,
                                            const LogUploadEndpoints& endpoints,
                                            const std::atomic<bool>& cancelled);

}  // namespace zelto::desktop
