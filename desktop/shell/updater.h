// What the update commands answer while no updater is built into the program: no pending update, a manual
// check finds nothing, and applying always fails.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zelto::desktop {

struct UpdateInfo {
  std::string current_version;
  std::string new_version;
  std::optional<std::string> release_notes;
};
nlohmann::ordered_json to_json(const UpdateInfo& info);

// A copy of the pending-update slot (always empty in this build).
std::optional<UpdateInfo> get_update_status();

struct UpdateCheckAnswer {
  bool ok = true;
  std::string text;  // the answer, or the error text
};
UpdateCheckAnswer check_update_now();

}  // namespace zelto::desktop
