// The cloud API client: one request becomes one HTTPS exchange with the API entry, with the stored access
// token as bearer credential, and the provider's JSON envelope comes back decoded. The exchange runs on the
// calling thread (the loopback interface's worker), never on the event loop.
//
// Trust is chosen per request: the built-in authority alone when the request's host is the host of the
// current entry record and that record is marked "self-ca"; the system's roots otherwise. The token goes
// only to the entry's own scheme, host and port, and only over https. Redirects are not followed, and an
// answer is read up to 16 MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::common::http {
class HttpClient;
}

namespace zelto::api {

// The provider's envelope.
struct Response {
  std::int64_t Code = 0;            // "code": 0 = success
  std::string Message;              // "message"
  std::optional<std::string> Data;  // "data", raw JSON text; nullopt when the answer has none
};

class Client {
 public:
  // `timeout` limits one whole request.
  explicit Client(std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // `body` null or absent: no body. "failed to marshal body: %w", "failed to create request: %w", "request
  // failed: %w", "failed to read response: %w", "failed to parse response: %w". The HTTP status is not
  // examined: any answer whose body is an envelope is returned.
  common::Result<Response> Request(std::string_view method, std::string_view path,
                                   const nlohmann::ordered_json& body, std::string_view token);

  // A path beginning with "http://" or "https://" unchanged; any other appended to the entry.
  static std::string buildURL(std::string_view path);

  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::string& userAgent() const { return user_agent_; }

 private:
  std::chrono::milliseconds timeout_;
  std::string user_agent_;
  // Null when the tunnel's trust store holds no certificate.
  common::http::HttpClient* BuiltinCaClient();

  // Each client keeps its own connections, so a connection verified against one set of authorities never
  // carries a request that needs the other.
  std::unique_ptr<common::http::HttpClient> system_roots_;  // trusts the system's roots
  std::once_flag builtin_ca_once_;
  std::unique_ptr<common::http::HttpClient> builtin_ca_;  // trusts the built-in CA alone, made on first use
};

// The service's time limit per request: 30 s, or ZELTO_API_TIMEOUT_MS milliseconds when that is set.
std::chrono::milliseconds DefaultClientTimeout();

// The installed client.
Client& getDefaultClient();

// True for an HTTP method token (RFC 9110: one or more of the characters !#$%&'*+-.^_`|~, digits, letters).
bool IsMethodToken(std::string_view method);

}  // namespace zelto::api
