#include "client/service/core/control/actions/vpn_actions.h"

#include <nlohmann/json.hpp>

#include "client/service/common/owned.h"
#include "client/service/core/control/actions/vpn_command_queue.h"
#include "client/service/core/control/http/router.h"
#include "client/service/core/control/vpn/vpn_manager.h"
#include "client/service/log/log.h"

namespace zelto::control {
namespace {

// One VPN command: its texts and the manager operation it runs.
struct VPNCommand {
  const char* processing_log;
  const char* accepted_log;
  const char* succeeded_log;
  const char* failed_log;
  const char* message;
  const char* data_message;
  common::Status (VPNManager::*operation)();
  bool needs_running;  // refused with 400 when the VPN does not run
};

constexpr VPNCommand kStart{"[handler] Processing start action",
                            "[handler] Start request accepted",
                            "[handler] VPN started successfully",
                            "[handler] Failed to start VPN: %v",
                            "VPN start request accepted",
                            "VPN start request accepted, poll status for updates",
                            &VPNManager::Start,
                            false};
constexpr VPNCommand kStop{"[handler] Processing stop action",
                           "[handler] Stop request accepted",
                           "[handler] VPN stopped successfully",
                           "[handler] Failed to stop VPN: %v",
                           "VPN stop request accepted",
                           "VPN stop request accepted, poll status for updates",
                           &VPNManager::Stop,
                           false};
constexpr VPNCommand kReconnect{"[handler] Processing reconnect action",
                                "[handler] Reconnect request accepted",
                                "[handler] VPN reconnected successfully",
                                "[handler] Failed to reconnect VPN: %v",
                                "VPN reconnect request accepted",
                                "VPN reconnect request accepted, poll status for updates",
                                &VPNManager::Reconnect,
                                true};

SResponse RunCommand(const VPNCommand& command) {
  log::Info(command.processing_log);
  VPNManager& manager = GetVPNManager();
  if (command.needs_running && !manager.IsRunning()) {
    log::Warn("[handler] VPN is not running, cannot reconnect");
    return ErrorResponse(400, "VPN is not running");
  }
  common::Owned<VPNCommandQueue>::Get().Post([&manager, &command] {
    if (common::Status done = (manager.*command.operation)(); done) {
      log::Info(command.succeeded_log);
    } else {
      log::Error(command.failed_log, done.error());
    }
  });
  log::Info(command.accepted_log);
  return SuccessResponse(command.message,
                         nlohmann::ordered_json{{"accepted", true}, {"message", command.data_message}});
}

SResponse HandleGetStatus(const SRequestParams&) {
  log::Trace("[poll] handleGetStatus");
  const ControlStatus status = GetVPNManager().GetStatus();
  log::Trace("[poll] status: state=%s, running=%v, startAt=%d", ToString(status.State), status.Running(),
             status.StartAt);
  return SuccessResponse("Status retrieved successfully", status);
}

}  // namespace

void RegisterVPNActions() {
  RegisterAction("start", [](const SRequestParams&) { return RunCommand(kStart); });
  RegisterAction("stop", [](const SRequestParams&) { return RunCommand(kStop); });
  RegisterAction("reconnect", [](const SRequestParams&) { return RunCommand(kReconnect); });
  RegisterAction("status", HandleGetStatus);
}

}  // namespace zelto::control
