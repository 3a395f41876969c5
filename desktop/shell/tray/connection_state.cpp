/*
 * Asks the local service for its connection state and turns it into tray text in the user's
 * language. fetch_vpn_state posts a status action to the service's /core address, limited to
 * loopback and one second, and hands the body to vpn_state_from_status. That function accepts only
 * code 0 with an object data holding a string state. connection_text chooses the locale table by
 * prefix and maps the state to its text. An absent or unknown state shows as the service being
 * disconnected.
 */
#include "desktop/shell/tray/connection_state.h"

#include <curl/curl.h>

#include <array>
#include <memory>

#include "desktop/shell/bridge/service_call.h"
#include "desktop/shell/host/loopback_curl.h"

namespace zelto::desktop {
namespace {

constexpr long kTimeoutMs = 1000;

// kNoService has no state name, which is why kStates has six entries while each text table has
// seven.
enum StateIndex { kConnected, kConnecting, kReconnecting, kDisconnecting, kDisconnected, kError, kNoService };
// Each position must match its StateIndex, since connection_text uses a match's index into the
// texts.
constexpr std::array<std::string_view, 6> kStates = {"connected",     "connecting",   "reconnecting",
                                                     "disconnecting", "disconnected", "error"};

struct StateTexts {
  std::string_view locale;
  std::array<std::string_view, 7> texts;  // by StateIndex
};
// The first entry is the fallback of a locale not listed.
constexpr std::array<StateTexts, 5> kTexts = {{
    {"zh-CN",
     {"已连接", "连接中...", "重新连接中...", "断开中...", "未连接", "连接失败，正在重试...", "服务已断开"}},
    {"zh-TW",
     {"已連線", "連線中...", "重新連線中...", "正在中斷連線...", "未連線", "連線失敗，正在重試...",
      "服務已中斷連線"}},
    {"zh-HK",
     {"已連接", "連接中...", "重新連接中...", "正在中斷連接...", "未連接", "連接失敗，正在重試...",
      "服務已中斷連接"}},
    {"en",
     {"Connected", "Connecting...", "Reconnecting...", "Disconnecting...", "Disconnected",
      "Connection failed, retrying...", "Service disconnected"}},
    {"ja",
     {"接続済み", "接続中...", "再接続中...", "切断中...", "未接続",
      "接続に失敗しました。再試行しています...", "サービスが切断されました"}},
}};

// The body is kept whole, with no cap.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::optional<std::string> vpn_state_from_status(std::string_view body) {
  auto parsed = parse_service_response(body);
  const auto* response = std::get_if<ServiceResponse>(&parsed);
  // Any failure, whether unparsable, a non-zero code or data that is not an object, gives nullopt,
  // which connection_text shows as the service being disconnected.
  if (response == nullptr || response->code != 0 || !response->data.is_object()) return std::nullopt;
  auto state = response->data.find("state");
  if (state == response->data.end() || !state->is_string()) return std::nullopt;
  return state->get<std::string>();
}

std::string connection_text(std::string_view locale, const std::optional<std::string>& state) {
  const StateTexts* table = &kTexts[0];
  // Matching is by prefix, and a later match replaces an earlier one. "zh-CN-x" picks zh-CN and
  // "en-GB" picks en; "fr" or plain "zh" keeps the zh-CN fallback.
  for (const StateTexts& entry : kTexts) {
    if (locale.starts_with(entry.locale)) table = &entry;
  }
  // The loop does not run at all when state is absent.
  for (std::size_t i = 0; state && i < kStates.size(); ++i) {
    if (*state == kStates[i]) return std::string(table->texts[i]);
  }
  return std::string(table->texts[kNoService]);
}

std::optional<std::string> fetch_vpn_state(ServiceListenerCheck& listener) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  const std::string url = std::string(kServiceBaseAddress) + "/core";
  std::string body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The interface's own poll: the service logs it at trace level only.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, R"({"action":"status","params":{}})");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  set_loopback_only(c, error_buffer);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  ServiceListenerCheck::Transfer checked(listener, c);
  long status = 0;
  // A transport error, an unreadable status or any answer other than 200 gives nullopt.
  if (curl_easy_perform(c) != CURLE_OK || curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
      status != 200) {
    return std::nullopt;
  }
  return vpn_state_from_status(body);
}

}  // namespace zelto::desktop
