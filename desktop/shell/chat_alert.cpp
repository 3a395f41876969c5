/*
 * Builds and posts a chat-webhook alert about uploaded log files. build_slack_message assembles an
 * ordered JSON message: links to the stored files, optional user details, and size totals, with
 * user-supplied text passed through escape_chat_text. send_slack_alert stamps the current time,
 * serialises the message, posts it through send_upload_request, and turns transport failures and
 * non-2xx statuses into error texts. It returns nullopt on success.
 */
#include "chat_alert.h"

#include <ctime>

#include "http_status.h"
#include "log.h"
#include "upload_http.h"

namespace zelto::desktop {
namespace {

// Passed as the webhook request's timeout.
constexpr std::chrono::seconds kRequestTimeout{60};

// ordered_json keeps insertion order, so each field serialises as title, value, short.
nlohmann::ordered_json field(std::string title, std::string value, bool is_short) {
  nlohmann::ordered_json out;
  out["title"] = std::move(title);
  out["value"] = std::move(value);
  out["short"] = is_short;
  return out;
}

}  // namespace

// Only &, < and > are replaced, so user text cannot open a <url|label> link or a markup tag in the
// chat message. For example, "a<b" becomes "a&lt;b". Every other byte, including quotes, passes
// through unchanged.
std::string escape_chat_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

nlohmann::ordered_json build_slack_message(const UploadLogParams& params,
                                           const std::vector<UploadedFile>& files,
                                           std::string_view bucket_base_url, std::int64_t ts) {
  // Each file becomes "<base/key|type>", joined by " | ". For two files this gives "<u/a|app> |
  // <u/b|system>".
  std::string links;
  // The sizes are summed in 64 bits and divided by 1024 with truncation, so 1500 bytes shows as "1
  // KB" and an empty file list shows "0 files, 0 KB original, 0 KB compressed".
  std::uint64_t original = 0, compressed = 0;
  for (const auto& file : files) {
    if (!links.empty()) links += " | ";
    links += "<" + std::string(bucket_base_url) + "/" + file.s3_key + "|" + file.log_type + ">";
    original += file.original_size;
    compressed += file.compressed_size;
  }

  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  fields.push_back(field("Reason", escape_chat_text(params.reason), false));
  fields.push_back(field("Log Files", links, false));
  // Optional fields appear only when set, always in this fixed order, after Reason and Log Files
  // and before Log Sizes.
  if (params.email) fields.push_back(field("User", escape_chat_text(*params.email), true));
  if (params.platform) fields.push_back(field("Platform", escape_chat_text(*params.platform), true));
  if (params.version) fields.push_back(field("Version", escape_chat_text(*params.version), true));
  if (params.failure_duration_ms) {
    fields.push_back(field("Duration", std::to_string(*params.failure_duration_ms) + "ms", true));
  }
  if (params.feedback_id)
    fields.push_back(field("Feedback ID", "`" + escape_chat_text(*params.feedback_id) + "`", true));
  fields.push_back(field("Log Sizes",
                         std::to_string(files.size()) + " files, " + std::to_string(original / 1024) +
                             " KB original, " + std::to_string(compressed / 1024) + " KB compressed",
                         true));

  nlohmann::ordered_json attachment;
  attachment["color"] = "#ff6b6b";
  attachment["title"] = "Service Issue Reported";
  attachment["text"] = "A user reported an issue: " + escape_chat_text(params.reason);
  attachment["fields"] = std::move(fields);
  // Seconds since the epoch, supplied by the caller; send_slack_alert passes std::time.
  attachment["ts"] = ts;

  nlohmann::ordered_json message;
  message["text"] = ":warning: Zelto Service Log Report";
  message["attachments"] = nlohmann::ordered_json::array({std::move(attachment)});
  return message;
}

std::optional<std::string> send_slack_alert(const UploadLogParams& params,
                                            const std::vector<UploadedFile>& files,
                                            const LogUploadEndpoints& endpoints) {
  const auto message = build_slack_message(params, files, endpoints.bucket_base_url,
                                           static_cast<std::int64_t>(std::time(nullptr)));
  // error_handler_t::replace writes invalid UTF-8 in user strings as U+FFFD instead of letting
  // dump throw.
  const std::string body = message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto sent = send_upload_request("POST", endpoints.webhook_url, "application/json", body, kRequestTimeout);
  if (auto* failure = std::get_if<UploadHttpFailure>(&sent)) {
    // client_not_created separates a failure to set up the client from a failure to send the
    // request.
    return (failure->client_not_created ? "Failed to create HTTP client: " : "Failed to send Slack alert: ") +
           failure->description;
  }
  const auto& response = std::get<UploadHttpResponse>(sent);
  if (response.status < 200 || response.status > 299) {
    // The text of any non-2xx answer includes the webhook's response body as received.
    return "Slack webhook failed: status=" + http_status_text(response.status) + ", body=" + response.body;
  }
  log_info(target::kLogUpload, "Slack alert sent successfully");
  // nullopt is the success signal; every failure returns a text.
  return std::nullopt;
}

}  // namespace zelto::desktop
