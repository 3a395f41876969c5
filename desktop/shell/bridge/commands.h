// The program's own ten commands, which the page may call whatever the capability grant says.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "desktop/shell/bridge/app_handle.h"

namespace zelto::desktop {

// Answers the call (now or from a task) and returns true when `name` is one of the ten; returns false and
// leaves the answer to the caller otherwise.
bool invoke_app_command(const std::string& name, const nlohmann::json& args, const ReplyPtr& reply,
                        AppHandle& app);

// The folder of the running executable, "unknown" when it cannot be found.
std::string executable_folder();

}  // namespace zelto::desktop
