// Storing one collected log as a gzip object in the log bucket: masking, compression, the object key and one
// anonymous PUT.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/shell/log_upload/log_text.h"

namespace zelto::desktop {

struct UploadedFile {
  std::string log_type;  // "service", "crash", "desktop" or "system"
  std::string s3_key;
  std::uint64_t original_size = 0;    // masked bytes compressed
  std::uint64_t compressed_size = 0;  // gzip bytes stored
};
nlohmann::ordered_json to_json(const UploadedFile& file);

// The bucket's base URL (no trailing slash) and the chat webhook URL; the webhook URL is never logged.
struct LogUploadEndpoints {
  std::string bucket_base_url;
  std::string webhook_url;
};
// The program's build settings.
LogUploadEndpoints configured_log_upload_endpoints();

// A feedback id may go into an object key and URL only in this form: 1 to 64 letters, digits and hyphens.
bool is_valid_feedback_id(std::string_view id);

// 8 random lower-case hexadecimal digits (the first group of a version-4 UUID).
std::string random_object_id();

// "service-logs/YYYY/MM/DD/<type>-HHMMSS-<id>.log.gz" with the date and time of `now` in UTC.
std::string object_key(std::string_view log_type, std::time_t now, std::string_view id);

// Masks, compresses and stores the text; the key's id is `feedback_id` (already checked) or a new random one.
// Returns the stored object or the failure text. `cancelled` ends the PUT early (send_upload_request).
std::variant<UploadedFile, std::string> upload_log_to_s3(std::string_view log_type, const LogText& text,
                                                         const std::optional<std::string>& feedback_id,
                                                         std::string_view bucket_base_url,
                                                         const std::atomic<bool>& cancelled);

}  // namespace zelto::desktop
