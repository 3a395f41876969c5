/*
 * Calls the local service's action endpoint over HTTP with libcurl and reads its JSON answer
 * envelope strictly. call_service_action builds the URL from a base and an action name, posts
 * "{}", collects the body through collect_body, and then checks three things in order: that the
 * transfer succeeded, that the status is 2xx, and that parse_service_response accepts the body.
 * Each stage returns its own prefixed failure text. stop_vpn_before_exit sends action "stop" to
 * the default base and only logs the outcome.
 */
#include "desktop/shell/bridge/service_call.h"

#include <curl/curl.h>

#include <limits>
#include <memory>

#include "desktop/shell/host/http_status.h"
#include "desktop/shell/host/log.h"
#include "desktop/shell/host/loopback_curl.h"
#include "desktop/shell/host/strict_json.h"

namespace zelto::desktop {
namespace {

// Passed as CURLOPT_TIMEOUT_MS, so it bounds the whole transfer (connect, send and read), not just
// the connection.
constexpr long kTimeoutMs = 5000;

// libcurl write callback: `user` is the std::string given as CURLOPT_WRITEDATA. Returning any
// count other than size * count would make libcurl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::variant<ServiceResponse, std::string> parse_service_response(std::string_view body) {
  std::string error;
  auto doc = parse_strict_json(body, error);
  if (!doc) return error;
  if (!doc->is_object()) return std::string("invalid type: expected struct ServiceResponse");
  ServiceResponse response;
  auto code = doc->find("code");
  if (code == doc->end()) return std::string("missing field `code`");
  // nlohmann marks non-negative integers as unsigned, so this branch catches them first. For
  // example, 2147483648 is one above the i32 maximum and is refused here. Floats such as 0.0 or
  // 1e2 are neither kind and fall to the type error below.
  if (code->is_number_unsigned()) {
    if (code->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return "invalid value: integer `" + code->dump() + "`, expected i32";
    }
  } else if (code->is_number_integer()) {
    std::int64_t value = code->get<std::int64_t>();
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      return "invalid value: integer `" + code->dump() + "`, expected i32";
    }
  } else {
    return "invalid type: " + code->dump() + ", expected i32";
  }
  // Both branches above have proven the value fits in i32, so reading it as int64 and narrowing
  // loses nothing.
  response.code = static_cast<std::int32_t>(code->get<std::int64_t>());
  auto message = doc->find("message");
  if (message == doc->end()) return std::string("missing field `message`");
  if (!message->is_string()) return "invalid type: " + message->dump() + ", expected a string";
  response.message = message->get<std::string>();
  // `data` is optional; when it is absent the field stays a null json.
  if (auto data = doc->find("data"); data != doc->end()) response.data = *data;
  return response;
}

std::variant<ServiceResponse, std::string> call_service_action(std::string_view action,
                                                               ServiceListenerCheck& listener,
                                                               std::string_view base) {
  std::string url = std::string(base) + "/action/" + std::string(action);
  log_debug(target::kService, "Calling service action: " + std::string(action));

  // The handle is owned by a unique_ptr so every early return below frees it. curl_easy_init can
  // return null, which is checked next.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::string("Failed to create HTTP client: curl_easy_init failed");
  // The header list must stay alive until curl_easy_perform returns, so it is owned for the whole
  // function.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  std::string body;
  // Passed to set_loopback_only and later read by curl_error_text when the transfer fails.
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy CURLOPT_POSTFIELDS; a string literal lives for the whole program, so the
  // pointer stays valid.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // The service is on loopback: a proxy from the environment could only misroute or stall the call.
  set_loopback_only(c, error_buffer);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // Created before perform so the listener check covers this handle's transfer. When it reports a
  // refusal, that text replaces libcurl's own error in the failure message.
  ServiceListenerCheck::Transfer checked(listener, c);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return "Failed to call action " + std::string(action) + ": " +
           (checked.refusal() ? *checked.refusal() : curl_error_text(rc, error_buffer));
  }
  // Starts at 0 so that, if no status can be read, the value falls outside 200..299 and is
  // reported as a status failure.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return "Action " + std::string(action) + " failed with status: " + http_status_text(status);
  }
  // A 2xx answer with an empty or non-JSON body still fails here, as "Failed to parse response:
  // ...".
  auto parsed = parse_service_response(body);
  if (auto* error = std::get_if<std::string>(&parsed)) return "Failed to parse response: " + *error;
  const auto& response = std::get<ServiceResponse>(parsed);
  log_debug(target::kService, "Service action " + std::string(action) + " response: code=" +
                                  std::to_string(response.code) + ", message=" + response.message);
  // Returns the variant itself, which at this point holds the ServiceResponse alternative.
  return parsed;
}

void stop_vpn_before_exit(ServiceListenerCheck& listener) {
  log_info(target::kService, "Stopping VPN before exit...");
  auto result = call_service_action("stop", listener);
  if (auto* error = std::get_if<std::string>(&result)) {
    log_warn(target::kService, "Failed to stop VPN: " + *error);
    return;
  }
  const auto& response = std::get<ServiceResponse>(result);
  if (response.code == 0) {
    // The service queues the stop and answers at once: say what it answered, not that the VPN is down.
    log_info(target::kService, "VPN stop requested, the service answered: " + response.message);
  } else {
    // A non-zero code is only logged as a warning; the function still returns normally, as it does
    // for every failure.
    log_warn(target::kService,
             "VPN stop returned code " + std::to_string(response.code) + ": " + response.message);
  }
}

}  // namespace zelto::desktop
