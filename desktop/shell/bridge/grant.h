// The capability grant: the plug-in commands the interface of window "main" may invoke on our own origin, and
// the URL scopes of the scoped ones. Nothing outside this table is ever run for a page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelto::desktop::grant {

struct PluginCommand {
  std::string plugin;
  std::string command;
};

// Splits "plugin:<plug-in>|<command>"; nothing for any other form.
std::optional<PluginCommand> parse_plugin_command(std::string_view identifier);

bool is_granted(std::string_view plugin, std::string_view command);

// Number of granted commands (the table's size, 123).
std::size_t granted_count();

// Scope of the four http commands: http://localhost:<port>/... and http://127.0.0.1:<port>/..., with no user
// part. Checked on the parsed URL, so "http://127.0.0.1:80@evil.test/" is the host evil.test and refused.
bool http_url_in_scope(std::string_view url);

// Scope of the opener and of shell open: http, https, mailto and tel URLs.
bool external_url_allowed(std::string_view url);

}  // namespace zelto::desktop::grant
