// The cloud-API actions the user interface posts to /api/exec: log-in, device registration, token refresh,
// log-out and a generic API request. The service adds the device identity, keeps the access token that the
// cloud hands out, and attaches it to generic requests; the interface never holds a token.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zelto::api {

// The answer of every action. "request_id" and "data" are left out when empty.
struct ActionResponse {
  std::string RequestID;
  std::int64_t Code = 0;
  std::string Message;
  std::string Data;  // raw JSON text, passed on unchanged

  // The answer's JSON text; "data" goes in as the text it came as, never decoded and encoded again.
  std::string ToJSONText() const;
};

// Runs the named action with the raw JSON text of its parameters (empty when the request had none).
ActionResponse ExecAction(std::string_view action, std::string_view raw_params);

// "a***@example.com": the first character and the domain, for the log.
std::string MaskEmail(std::string_view email);

}  // namespace zelto::api
