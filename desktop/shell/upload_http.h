// The log upload's HTTP requests to the log bucket and the chat webhook: a new client per request, a total
// time-out, the environment's proxy settings, no redirects, and only the headers the caller names.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

namespace zelto::desktop {

struct UploadHttpResponse {
  long status = 0;
  std::string body;  // invalid UTF-8 replaced
};

struct UploadHttpFailure {
  bool client_not_created = false;  // else the request itself failed (connection, TLS, time-out)
  std::string description;
};

// Sends `body` with "Content-Type" (and the body's "Content-Length"); the URL never reaches a log or an
// error text.
std::variant<UploadHttpResponse, UploadHttpFailure> send_upload_request(std::string_view method,
                                                                        const std::string& url,
                                                                        std::string_view content_type,
                                                                        std::string_view body,
                                                                        std::chrono::seconds timeout);

}  // namespace zelto::desktop
