// The HTTP plug-in: the page's requests to the service on loopback, made natively with libcurl on worker
// threads (never through the web view's network stack). Every request is checked against the grant's scope
// on its parsed URL, never uses a proxy, never follows a redirect and is sent only to a listener of the
// service's account.
//
// Page protocol (resource ids are numbers chosen here):
//   fetch {clientConfig: {method, url, headers: [[name, value]...], data: string|null}} -> rid
//   fetch_send {rid} -> {status, statusText, url, headers: [[name, value]...], rid: <body rid>}
//   fetch_read_body {rid: <body rid>} -> the body as text (invalid UTF-8 replaced)
//   fetch_cancel {rid} -> null
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/shell/bridge/app_handle.h"
#include "desktop/shell/host/service_listener.h"

namespace zelto::desktop {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> data;
};

struct HttpResponse {
  long status = 0;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Blocking; returns the response or an error text. `cancelled` aborts a transfer under way; `listener` stops
// one whose server end is not the service's before anything is sent.
std::variant<HttpResponse, std::string> perform_http_request(const HttpRequest& request,
                                                             const std::atomic<bool>& cancelled,
                                                             ServiceListenerCheck& listener);

// A page's requests are bounded: at most kMaxOpenRequests made and not yet answered or cancelled, at most
// kMaxUnreadBodies answers whose body was not read; past that the page gets an error, and the transfers share
// the program's few workers.
class HttpPlugin {
 public:
  static constexpr std::size_t kMaxOpenRequests = 32;
  static constexpr std::size_t kMaxUnreadBodies = 32;

  HttpPlugin(Workers& workers, ServiceListenerCheck& listener) : workers_(workers), listener_(listener) {}
  ~HttpPlugin();

  void fetch(const nlohmann::json& args, const ReplyPtr& reply);
  void fetch_send(const nlohmann::json& args, const ReplyPtr& reply);
  void fetch_read_body(const nlohmann::json& args, const ReplyPtr& reply);
  void fetch_cancel(const nlohmann::json& args, const ReplyPtr& reply);

  // Aborts every transfer under way (at exit).
  void cancel_all();

 private:
  struct Pending {
    HttpRequest request;
    bool sent = false;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  };
  std::uint32_t next_rid() { return next_rid_++; }

  Workers& workers_;
  ServiceListenerCheck& listener_;
  std::map<std::uint32_t, Pending> requests_;  // made, possibly sent, not yet answered
  std::map<std::uint32_t, std::string> bodies_;
  std::uint32_t next_rid_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zelto::desktop
