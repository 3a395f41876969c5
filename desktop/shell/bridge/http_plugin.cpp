/*
 * Runs the page's HTTP fetches in steps linked by ids. fetch validates the config and stores the
 * request, unsent, under a new id. fetch_send runs the request on a worker, then on the main
 * thread stores the body under a second id and resolves with status, headers and that id.
 * fetch_read_body hands the body out once. alive_ lets answers that arrive after the plugin is
 * gone reject without using it.
 */
#include "desktop/shell/bridge/http_plugin.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "desktop/shell/bridge/commands_args.h"
#include "desktop/shell/bridge/grant.h"
#include "desktop/shell/host/http_status.h"
#include "desktop/shell/host/loopback_curl.h"
#include "desktop/shell/host/main_thread.h"
#include "desktop/shell/host/utf8_text.h"

namespace zelto::desktop {
namespace {

constexpr long kConnectTimeoutMs = 10000;

struct Transfer {
  HttpResponse response;
  const std::atomic<bool>* cancelled;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->response.body.append(data, size * count);
  // Any return other than size * count makes libcurl abort the transfer, so every byte is taken.
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line wipes the headers collected so far, so only the last response's headers
  // remain.
  if (line.starts_with("HTTP/")) {
    transfer->response.headers.clear();  // a 100 Continue or a new status line starts over
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Names are lowercased and leading blanks are dropped from values. A line with no colon, such
    // as the blank end line, is skipped.
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    transfer->response.headers.emplace_back(std::move(name), std::string(value));
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK, which is reported below as Request
  // canceled. This lets a cancel stop a transfer already under way.
  return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

}  // namespace

std::variant<HttpResponse, std::string> perform_http_request(const HttpRequest& request,
                                                             const std::atomic<bool>& cancelled,
                                                             ServiceListenerCheck& listener) {
  // A request given up on while it waited for a worker makes no connection.
  if (cancelled.load()) return std::string("Request canceled");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::string("failed to create HTTP client");
  CURL* c = curl.get();
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // libcurl treats "Name:" as removing a header, so an empty value is sent as "Name;".
    std::string line = name + (value.empty() ? ";" : ": " + value);
    header_list = curl_slist_append(header_list, line.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(header_list, curl_slist_free_all);
  Transfer transfer{{}, &cancelled};
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CUSTOMREQUEST changes only the verb. For HEAD, NOBODY also keeps libcurl from waiting for a
  // body.
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (request.data) {
    // Setting the size makes the data go out by length, zero bytes included. libcurl does not copy
    // it, so request must outlive the perform.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.data->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.data->data());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  set_loopback_only(c, error_buffer);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // Progress must be switched on for the xferinfo callback, and with it cancellation, to run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  ServiceListenerCheck::Transfer checked(listener, c);
  CURLcode rc = curl_easy_perform(c);
  // A refusal from the listener check takes precedence over libcurl's own result code.
  if (checked.refusal()) return "error sending request for url (" + request.url + "): " + *checked.refusal();
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::string("Request canceled");
  if (rc != CURLE_OK) {
    return "error sending request for url (" + request.url + "): " + curl_error_text(rc, error_buffer);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  transfer.response.url = effective != nullptr ? effective : request.url;
  return std::move(transfer.response);
}

HttpPlugin::~HttpPlugin() {
  // Flags every request first, then sets alive_ to false, so answers still queued for the main
  // thread reject instead of using this object.
  cancel_all();
  *alive_ = false;
}

void HttpPlugin::cancel_all() {
  for (auto& [rid, pending] : requests_) pending.cancelled->store(true);
}

void HttpPlugin::fetch(const nlohmann::json& args, const ReplyPtr& reply) {
  ArgReader reader("plugin:http|fetch", args);
  const nlohmann::json* config = reader.object("clientConfig");
  if (!config) return reply->reject(reader.error());
  // Method and url are both read before the check, and the first error wins.
  ArgReader fields("plugin:http|fetch", *config);
  HttpRequest request;
  auto method = fields.text("method");
  auto url = fields.text("url");
  if (fields.failed()) return reply->reject(fields.error());
  auto header_list = config->find("headers");
  const nlohmann::json* headers = header_list != config->end() ? &*header_list : nullptr;
  request.method = *method;
  request.url = *url;
  // A method is an HTTP token; anything else could smuggle text into the request line.
  auto is_token_char = [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  // The allowed characters follow the HTTP token rule. For example, "GET" passes, "GET /x" fails
  // on the space, and an empty method fails.
  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), is_token_char)) {
    return reply->reject("invalid HTTP method: " + request.method);
  }
  if (headers && !headers->is_null()) {
    if (!headers->is_array()) return reply->reject("invalid headers: expected a list of [name, value] pairs");
    for (const auto& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return reply->reject("invalid headers: expected a list of [name, value] pairs");
      }
      auto name = pair[0].get<std::string>();
      auto value = pair[1].get<std::string>();
      // A line break in a header would let the page write headers or requests of its own.
      if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        return reply->reject("invalid header: " + name);
      }
      request.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (auto data = config->find("data"); data != config->end() && !data->is_null()) {
    if (!data->is_string()) return reply->reject("invalid data: expected a string or null");
    request.data = data->get<std::string>();
  }
  // This runs after all shape checks, so a malformed config is reported before an out-of-scope
  // URL.
  if (!grant::http_url_in_scope(request.url)) {
    return reply->reject("url not allowed on the configured scope: " + request.url);
  }
  if (requests_.size() >= kMaxOpenRequests) {
    return reply->reject("too many requests open (at most " + std::to_string(kMaxOpenRequests) + ")");
  }
  std::uint32_t rid = next_rid();
  requests_[rid].request = std::move(request);
  reply->resolve(rid);
}

void HttpPlugin::fetch_send(const nlohmann::json& args, const ReplyPtr& reply) {
  ArgReader reader("plugin:http|fetch_send", args);
  auto rid = reader.u32("rid");
  if (!rid) return reply->reject(reader.error());
  auto it = requests_.find(*rid);
  if (it == requests_.end()) return reply->reject("invalid request id " + std::to_string(*rid));
  Pending& pending = it->second;
  // A request already flagged, for instance by cancel_all, is dropped without making a connection.
  if (pending.cancelled->load()) {
    requests_.erase(it);
    return reply->reject("Request canceled");
  }
  pending.sent = true;
  std::weak_ptr<bool> alive = alive_;
  std::uint32_t request_id = *rid;
  // pending is a copy, but its cancelled still points at the same flag, so fetch_cancel and
  // cancel_all reach the running transfer.
  bool queued = workers_.post("http-fetch", [this, pending, reply, alive, request_id]() {
    auto result = perform_http_request(pending.request, *pending.cancelled, listener_);
    post_to_main([this, result = std::move(result), reply, alive, request_id,
                  cancelled = pending.cancelled]() mutable {
      // alive is checked before this is touched. Once the plugin is destroyed, the answer is a
      // rejection.
      if (alive.expired() || !*alive.lock()) return reply->reject("Request canceled");
      requests_.erase(request_id);
      if (auto* error = std::get_if<std::string>(&result)) return reply->reject(*error);
      // A request the page gave up on keeps no body.
      if (cancelled->load()) return reply->reject("Request canceled");
      if (bodies_.size() >= kMaxUnreadBodies) {
        return reply->reject("too many response bodies unread (at most " + std::to_string(kMaxUnreadBodies) +
                             ")");
      }
      auto& response = std::get<HttpResponse>(result);
      // The body gets a fresh id, separate from the request id. The page passes that id to
      // fetch_read_body.
      std::uint32_t body_rid = next_rid();
      bodies_[body_rid] = std::move(response.body);
      nlohmann::json headers = nlohmann::json::array();
      for (auto& [name, value] : response.headers) {
        headers.push_back({to_valid_utf8(name), to_valid_utf8(value)});
      }
      reply->resolve({{"status", response.status},
                      {"statusText", std::string(http_reason_phrase(response.status))},
                      {"url", to_valid_utf8(response.url)},
                      {"headers", headers},
                      {"rid", body_rid}});
    });
  });
  // When the task was not queued, the stored request is removed so it no longer counts toward the
  // open-request limit.
  if (!queued) {
    requests_.erase(request_id);
    reply->reject("too many requests under way, try again later");
  }
}

void HttpPlugin::fetch_read_body(const nlohmann::json& args, const ReplyPtr& reply) {
  ArgReader reader("plugin:http|fetch_read_body", args);
  auto rid = reader.u32("rid");
  if (!rid) return reply->reject(reader.error());
  auto it = bodies_.find(*rid);
  if (it == bodies_.end()) return reply->reject("invalid response id " + std::to_string(*rid));
  // The body is sent as a JSON string, so bytes that are not valid UTF-8 are replaced. Removing it
  // makes a second read of the same id fail.
  std::string text = to_valid_utf8(it->second);
  bodies_.erase(it);
  reply->resolve(text);
}

void HttpPlugin::fetch_cancel(const nlohmann::json& args, const ReplyPtr& reply) {
  ArgReader reader("plugin:http|fetch_cancel", args);
  auto rid = reader.u32("rid");
  if (!rid) return reply->reject(reader.error());
  // A request not sent yet ends here; one under way ends when its transfer stops.
  if (auto it = requests_.find(*rid); it != requests_.end()) {
    if (it->second.sent) {
      it->second.cancelled->store(true);
    } else {
      requests_.erase(it);
    }
  }
  // The id is also dropped from the unread bodies, and the call resolves even when the id is
  // unknown.
  bodies_.erase(*rid);
  reply->resolve(nullptr);
}

}  // namespace zelto::desktop
