// The log upload's HTTP requests to the log bucket and the chat webhook: a new client per request, a total
// time-out, the environment's proxy settings, no redirects, and only the headers the caller names.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::desktop {

// How a failed request is reported: the prefix of a transport failure (connection, TLS, time-out) and of an
// answer outside 200-299.
struct UploadRequestTexts {
  std::string_view transport_failed;  // e.g. "Failed to upload to S3: "
  std::string_view status_failed;     // e.g. "S3 upload failed: "
};

// Sends `body` with "Content-Type" (and the body's "Content-Length"), with a total time-out of 60 s. Returns
// nothing on a 2xx answer, else "Failed to create HTTP client: <why>", "<transport_failed><why>" or
// "<status_failed>status=<code and phrase>, body=<answer>". The URL never reaches a log or an error text.
// Once `cancelled` is set (from any thread) the transfer ends within about a second, as a transport failure.
std::optional<std::string> send_upload_request(std::string_view method, const std::string& url,
                                               std::string_view content_type, std::string_view body,
                                               const UploadRequestTexts& texts,
                                               const std::atomic<bool>& cancelled);

}  // namespace zelto::desktop
