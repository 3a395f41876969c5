#include "client/service/core/control/http/router.h"

#include <atomic>
#include <map>
#include <stdexcept>

#include "client/service/core/config/tunnel_url.h"
#include "client/service/core/control/http/json_text.h"
#include "client/service/core/control/http/url_masking.h"
#include "client/service/log/log.h"

namespace zelto::control {

namespace {

// The action the user interface polls every two seconds; its log line stays at trace level.
constexpr std::string_view kStatusAction = "status";

struct Action {
  HandlerFunc handler;
  ActionPace pace;
};

struct ActionTable {
  std::map<std::string, Action, std::less<>> handlers;
  std::atomic<bool> sealed{false};
};

ActionTable& Table() {
  static ActionTable table;
  return table;
}

// JSON text for a log line, with URLs masked; built only when the line is actually written.
template <class Json>
struct MaskedLogText {
  const Json& value;
};

template <class Json>
std::string ToGoString(const MaskedLogText<Json>& text) {
  return EncodeJSON(MaskURLValues(text.value, config::MaskTokenInURL));
}

void LogAction(std::string_view name, const SRequestParams& params, const SResponse& response) {
  const auto answer = response.ToJSON();
  if (name == kStatusAction) {
    log::Trace("[poll] action: %s -> %s", name, MaskedLogText<nlohmann::ordered_json>{answer});
  } else {
    log::Info("[control] action: %s(%s) -> %s", name, MaskedLogText<nlohmann::json>{params},
              MaskedLogText<nlohmann::ordered_json>{answer});
  }
}

}  // namespace

void RegisterAction(std::string name, HandlerFunc handler, ActionPace pace) {
  ActionTable& table = Table();
  if (table.handlers.contains(name)) throw std::logic_error("action registered twice: " + name);
  if (table.sealed.load()) throw std::logic_error("action registered after start-up: " + name);
  table.handlers.emplace(std::move(name), Action{std::move(handler), pace});
}

ActionPace PaceOf(std::string_view name) {
  const ActionTable& table = Table();
  const auto found = table.handlers.find(name);
  return found == table.handlers.end() ? ActionPace::Quick : found->second.pace;
}

void SealActionTable() {
  Table().sealed.store(true);
}

SResponse ExecAction(std::string_view name, const SRequestParams& params) {
  const ActionTable& table = Table();
  SResponse response;
  if (const auto found = table.handlers.find(name); found != table.handlers.end()) {
    response = found->second.handler(params);
  } else {
    log::Info("[router] Unknown request: %s", name);
    response = ErrorResponse(400, "Unsupported action");
  }
  LogAction(name, params, response);
  return response;
}

}  // namespace zelto::control
