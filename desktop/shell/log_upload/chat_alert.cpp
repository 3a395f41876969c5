/*
 * Builds the chat webhook's JSON summary of a log upload and posts it. build_slack_message joins
 * one link per stored object and sums their sizes. It lists the upload's parameters as fields,
 * leaving out those not set and passing each text from the parameters through escape_markup.
 * send_slack_alert stamps the current time, serialises the message and hands it to
 * send_upload_request. It returns that call's failure text, or nothing once it succeeded.
 */
#include "desktop/shell/log_upload/chat_alert.h"

#include <ctime>

#include "desktop/shell/host/log.h"
#include "desktop/shell/log_upload/markup_escape.h"
#include "desktop/shell/log_upload/upload_http.h"

namespace zelto::desktop {
namespace {

// "short" lets the chat place a field beside another rather than on its own row.
nlohmann::ordered_json field(std::string title, std::string value, bool is_short) {
  nlohmann::ordered_json out;
  out["title"] = std::move(title);
  out["value"] = std::move(value);
  out["short"] = is_short;
  return out;
}

}  // namespace

nlohmann::ordered_json build_slack_message(const UploadLogParams& params,
                                           const std::vector<UploadedFile>& files,
                                           std::string_view bucket_base_url, std::int64_t ts) {
  std::string links;
  // The sizes are summed in 64 bits across all files.
  std::uint64_t original = 0, compressed = 0;
  for (const auto& file : files) {
    if (!links.empty()) links += " | ";
    // Links use the chat's <url|label> form, joined by " | ": two files give "<base/key1|type1> |
    // <base/key2|type2>".
    links += "<" + std::string(bucket_base_url) + "/" + file.s3_key + "|" + file.log_type + ">";
    original += file.original_size;
    compressed += file.compressed_size;
  }

  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  fields.push_back(field("Reason", escape_markup(params.reason, false), false));
  fields.push_back(field("Log Files", links, false));
  if (params.email) fields.push_back(field("User", escape_markup(*params.email, false), true));
  if (params.platform) fields.push_back(field("Platform", escape_markup(*params.platform, false), true));
  if (params.version) fields.push_back(field("Version", escape_markup(*params.version, false), true));
  if (params.failure_duration_ms) {
    fields.push_back(field("Duration", std::to_string(*params.failure_duration_ms) + "ms", true));
  }
  if (params.feedback_id)
    fields.push_back(field("Feedback ID", "`" + escape_markup(*params.feedback_id, false) + "`", true));
  // Sizes are whole KB rounded down: 1500 bytes shows as 1 KB.
  fields.push_back(field("Log Sizes",
                         std::to_string(files.size()) + " files, " + std::to_string(original / 1024) +
                             " KB original, " + std::to_string(compressed / 1024) + " KB compressed",
                         true));

  nlohmann::ordered_json attachment;
  attachment["color"] = "#ff6b6b";
  attachment["title"] = "Service Issue Reported";
  attachment["text"] = "A user reported an issue: " + escape_markup(params.reason, false);
  attachment["fields"] = std::move(fields);
  // The time is a parameter rather than read here, so the message depends only on the arguments.
  attachment["ts"] = ts;

  nlohmann::ordered_json message;
  message["text"] = ":warning: Zelto Service Log Report";
  message["attachments"] = nlohmann::ordered_json::array({std::move(attachment)});
  return message;
}

std::optional<std::string> send_slack_alert(const UploadLogParams& params,
                                            const std::vector<UploadedFile>& files,
                                            const LogUploadEndpoints& endpoints,
                                            const std::atomic<bool>& cancelled) {
  const auto message = build_slack_message(params, files, endpoints.bucket_base_url,
                                           static_cast<std::int64_t>(std::time(nullptr)));
  // error_handler_t::replace puts U+FFFD in place of invalid UTF-8 in any value instead of
  // throwing.
  const std::string body = message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (auto failure =
          send_upload_request("POST", endpoints.webhook_url, "application/json", body,
                              {"Failed to send Slack alert: ", "Slack webhook failed: "}, cancelled)) {
    return failure;
  }
  log_info(target::kLogUpload, "Slack alert sent successfully");
  return std::nullopt;
}

}  // namespace zelto::desktop
