// The control action router: one table from action name to handler, filled at start-up by each action
// module's Register...Actions() before the HTTP interface serves, and only read afterwards (lookups take no
// lock). The table is the service's (common::Owned); the functions below act on it.
//
//   void RegisterVPNActions() {
//     RegisterAction("start", [](const SRequestParams&) { return SuccessResponse("VPN start request
//     accepted"); });
//   }
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "client/service/core/control/http/envelope.h"

namespace zelto::control {

using HandlerFunc = std::function<SResponse(const SRequestParams&)>;

// How long an action may take: a slow one waits on the outside world or on the machine's network set-up
// (downloads, a network repair) and runs apart from the quick ones, so it never delays a status poll or a
// stop.
enum class ActionPace { Quick, Slow };

class ActionTable {
 public:
  void Register(std::string name, HandlerFunc handler, ActionPace pace);
  ActionPace PaceOf(std::string_view name) const;
  void Seal() { sealed_.store(true); }
  SResponse Exec(std::string_view name, const SRequestParams& params) const;

 private:
  struct Action {
    HandlerFunc handler;
    ActionPace pace;
  };
  std::map<std::string, Action, std::less<>> handlers_;
  std::atomic<bool> sealed_{false};
};

// Adds an action. Names are matched exactly (letter case included). Registering a name twice, or after the
// table was sealed, is a programming error and throws std::logic_error.
void RegisterAction(std::string name, HandlerFunc handler, ActionPace pace = ActionPace::Quick);

// The pace the action was registered with; Quick for a name no action has.
ActionPace PaceOf(std::string_view name);

// Ends registration; the HTTP interface calls it before it serves.
void SealActionTable();

// Runs the named action and writes its log line, in which every URL of the parameters and the answer is
// masked by config::MaskTokenInURL; an unknown name answers 400 "Unsupported action". Never fails: every
// outcome is an envelope. Runs on the thread of the request; handlers guard their own state.
SResponse ExecAction(std::string_view name, const SRequestParams& params);

}  // namespace zelto::control
