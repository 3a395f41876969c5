/*
 * Answers the update commands from a pending-update slot guarded by a mutex: the status returns a
 * copy of it, and a manual check only logs and reports that the program is on the latest version.
 */
#include "updater.h"

#include <mutex>

#include "log.h"

namespace zelto::desktop {
namespace {
std::mutex slot_mutex;
std::optional<UpdateInfo> pending_update;
}  // namespace

nlohmann::ordered_json to_json(const UpdateInfo& info) {
  nlohmann::ordered_json out;
  out["current_version"] = info.current_version;
  out["new_version"] = info.new_version;
  // Absent notes are written as JSON null.
  out["release_notes"] = info.release_notes ? nlohmann::ordered_json(*info.release_notes) : nullptr;
  return out;
}

std::optional<UpdateInfo> get_update_status() {
  std::lock_guard lock(slot_mutex);
  return pending_update;
}

UpdateCheckAnswer check_update_now() {
  log_info(target::kUpdater, "[updater] Manual update check triggered");
  log_info(target::kUpdater, "[updater] No updates available");
  return {true, "Already on latest version"};
}

}  // namespace zelto::desktop
