// The plug-in commands the interface uses, behind the capability grant. Granted commands that this platform
// does not offer answer "<identifier> is not supported on this platform"; others are refused by the grant.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "desktop/shell/bridge/app_handle.h"

namespace zelto::desktop {

void invoke_plugin_command(const std::string& identifier, const nlohmann::json& args, const ReplyPtr& reply,
                           AppHandle& app);

// Opens an http, https, mailto or tel URL with the system's URL opener (xdg-open, by absolute path, no
// shell). Returns an error text, empty on success.
std::string open_external_url(const std::string& url);

}  // namespace zelto::desktop
