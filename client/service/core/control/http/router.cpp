/*
 * Keeps the action table reached through common::Owned, takes registrations into it until it is
 * sealed, and sends each named action to its handler. Exec runs the handler, or builds a 400
 * answer for an unknown name, then logs the outcome with URL values masked. The free functions
 * only forward to the owned table.
 */
#include "client/service/core/control/http/router.h"

#include <stdexcept>

#include "client/service/common/owned.h"
#include "client/service/core/config/tunnel_url.h"
#include "client/service/core/control/http/json_text.h"
#include "client/service/core/control/http/url_masking.h"
#include "client/service/log/log.h"

namespace zelto::control {

namespace {

// The action the user interface polls every two seconds; its log line stays at trace level.
constexpr std::string_view kStatusAction = "status";

ActionTable& Table() {
  return common::Owned<ActionTable>::Get();
}

// JSON text for a log line, with URLs masked; built only when the line is actually written.
template <class Json>
struct MaskedLogText {
  // Held by reference, so the wrapper stays valid only while the JSON it wraps lives, which holds
  // within the statement of the log call.
  const Json& value;
};

template <class Json>
std::string ToGoString(const MaskedLogText<Json>& text) {
  return EncodeJSON(MaskURLValues(text.value, config::MaskTokenInURL));
}

void LogAction(std::string_view name, const SRequestParams& params, const SResponse& response) {
  const auto answer = response.ToJSON();
  // The comparison is exact, so "Status" is not the poll: it is unknown, and it logs at info under
  // "[control]".
  if (name == kStatusAction) {
    log::Trace("[poll] action: %s -> %s", name, MaskedLogText<nlohmann::ordered_json>{answer});
  } else {
    log::Info("[control] action: %s(%s) -> %s", name, MaskedLogText<nlohmann::json>{params},
              MaskedLogText<nlohmann::ordered_json>{answer});
  }
}

}  // namespace

void ActionTable::Register(std::string name, HandlerFunc handler, ActionPace pace) {
  // The duplicate check comes first, so registering a known name after sealing reports "twice"
  // rather than "after start-up".
  if (handlers_.contains(name)) throw std::logic_error("action registered twice: " + name);
  if (sealed_.load()) throw std::logic_error("action registered after start-up: " + name);
  handlers_.emplace(std::move(name), Action{std::move(handler), pace});
}

ActionPace ActionTable::PaceOf(std::string_view name) const {
  // The transparent comparator lets find take a string_view without building a std::string.
  const auto found = handlers_.find(name);
  return found == handlers_.end() ? ActionPace::Quick : found->second.pace;
}

SResponse ActionTable::Exec(std::string_view name, const SRequestParams& params) const {
  SResponse response;
  if (const auto found = handlers_.find(name); found != handlers_.end()) {
    response = found->second.handler(params);
  } else {
    log::Info("[router] Unknown request: %s", name);
    response = ErrorResponse(400, "Unsupported action");
  }
  // Logging comes after the handler so that the line carries the answer; an unknown name therefore
  // writes both the "[router]" line and a "[control]" line.
  LogAction(name, params, response);
  return response;
}

void RegisterAction(std::string name, HandlerFunc handler, ActionPace pace) {
  Table().Register(std::move(name), std::move(handler), pace);
}

ActionPace PaceOf(std::string_view name) {
  return Table().PaceOf(name);
}

void SealActionTable() {
  Table().Seal();
}

SResponse ExecAction(std::string_view name, const SRequestParams& params) {
  return Table().Exec(name, params);
}

}  // namespace zelto::control
