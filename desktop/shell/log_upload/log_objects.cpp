#include "desktop/shell/log_upload/log_objects.h"

#include <sys/random.h>

#include <array>
#include <cstdio>

#include "desktop/shell/host/desktop_settings.h"
#include "desktop/shell/host/log.h"
#include "desktop/shell/log_upload/gzip_writer.h"
#include "desktop/shell/log_upload/log_mask.h"
#include "desktop/shell/log_upload/upload_http.h"

namespace zelto::desktop {
nlohmann::ordered_json to_json(const UploadedFile& file) {
  nlohmann::ordered_json out;
  out["log_type"] = file.log_type;
  out["s3_key"] = file.s3_key;
  out["original_size"] = file.original_size;
  out["compressed_size"] = file.compressed_size;
  return out;
}

LogUploadEndpoints configured_log_upload_endpoints() {
  return {settings::kLogBucketBaseUrl, settings::kChatWebhookUrl};
}

bool is_valid_feedback_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string random_object_id() {
  std::array<unsigned char, 4> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

std::string object_key(std::string_view log_type, std::time_t now, std::string_view id) {
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d/", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  char time_of_day[16];
  std::snprintf(time_of_day, sizeof time_of_day, "-%02d%02d%02d-", utc.tm_hour, utc.tm_min, utc.tm_sec);
  return "service-logs/" + std::string(stamp) + std::string(log_type) + time_of_day + std::string(id) +
         ".log.gz";
}

std::variant<UploadedFile, std::string> upload_log_to_s3(std::string_view log_type, const LogText& text,
                                                         const std::optional<std::string>& feedback_id,
                                                         std::string_view bucket_base_url,
                                                         const std::atomic<bool>& cancelled) {
  const std::string type(log_type);
  if (text.empty()) return type + " log is empty, skipping";

  GzipWriter gzip;
  std::optional<std::string> write_error;
  text.for_each_line([&](std::string_view line, bool ends_with_newline) {
    if (write_error) return;
    std::string masked = mask_line(line);
    if (ends_with_newline) masked.push_back('\n');
    write_error = gzip.write(masked);
  });
  if (write_error) return "Failed to compress: " + *write_error;
  if (auto error = gzip.finish()) return "Failed to finish compression: " + *error;
  const std::string& data = gzip.data();
  const std::uint64_t original_size = gzip.input_size();

  const std::string key =
      object_key(log_type, std::time(nullptr), feedback_id ? *feedback_id : random_object_id());
  const std::string url = std::string(bucket_base_url) + "/" + key;
  log_info(target::kLogUpload, "Uploading to S3: " + key + " (" + std::to_string(data.size()) + " bytes)");

  if (auto failure = send_upload_request("PUT", url, "application/gzip", data,
                                         {"Failed to upload to S3: ", "S3 upload failed: "}, cancelled)) {
    return *failure;
  }
  log_info(target::kLogUpload, "Uploaded to S3 successfully: " + key);

  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.1f",
                original_size == 0
                    ? 0.0
                    : 100.0 * static_cast<double>(data.size()) / static_cast<double>(original_size));
  log_info(target::kLogUpload, "Uploaded " + type + " log: " + std::to_string(original_size) + " -> " +
                                   std::to_string(data.size()) + " bytes (" + ratio + "% compression)");
  return UploadedFile{type, key, original_size, data.size()};
}

}  // namespace zelto::desktop
