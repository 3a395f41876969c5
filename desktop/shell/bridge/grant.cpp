/*
 * Holds the fixed table of plug-in commands a page may run, and the URL checks for the scoped
 * ones. parse_plugin_command splits an identifier into plug-in and command, and is_granted looks
 * the pair up in kGrant. http_url_in_scope and external_url_allowed judge a URL after parsing it
 * with libcurl's URL API. Nothing here holds state.
 */
#include "desktop/shell/bridge/grant.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace zelto::desktop::grant {
namespace {

// One plug-in's row. Only the command names listed here are granted; any other is refused.
struct PluginGrant {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// "framework_version" is the framework's own version query beside the program's "version".
const std::array<PluginGrant, 20> kGrant = {{
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
      "framework_version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"clipboard-manager", {"write_text"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs",
     {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next"}},
    {"http", {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"log", {"log"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"os", {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"shell", {"open"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"websocket", {"connect", "send"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "theme",
      "title"}},
}};

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// libcurl allocates the text, so it is copied and then freed with curl_free. A part the URL lacks
// returns a non-OK code and so gives nothing. This includes a port not written out, because no
// default-port flag is passed.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string text = value;
  curl_free(value);
  return text;
}

// The unsigned char cast keeps std::tolower defined for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::optional<PluginCommand> parse_plugin_command(std::string_view identifier) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!identifier.starts_with(kPrefix)) return std::nullopt;
  identifier.remove_prefix(kPrefix.size());
  // Splits at the first bar after the prefix. For example, "plugin:clipboard-manager|write_text"
  // gives clipboard-manager and write_text.
  auto bar = identifier.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return PluginCommand{std::string(identifier.substr(0, bar)), std::string(identifier.substr(bar + 1))};
}

bool is_granted(std::string_view plugin, std::string_view command) {
  // The first row with a matching plug-in decides. A plug-in with no row is refused.
  for (const auto& entry : kGrant) {
    if (entry.plugin != plugin) continue;
    return std::find(entry.commands.begin(), entry.commands.end(), command) != entry.commands.end();
  }
  return false;
}

std::size_t granted_count() {
  std::size_t count = 0;
  // Sums the row sizes of all twenty rows, which gives 123.
  for (const auto& entry : kGrant) count += entry.commands.size();
  return count;
}

bool http_url_in_scope(std::string_view text) {
  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url) return false;
  std::string copy(text);
  // Only absolute http URLs; no guessing of a scheme, no URL-encoding fix-ups of what the page sent.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return false;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || lower(*scheme) != "http" || !host) return false;
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD)) return false;
  if (!url_part(url.get(), CURLUPART_PORT)) return false;  // the scope names a port: "localhost:*"
  std::string name = lower(*host);
  return name == "localhost" || name == "127.0.0.1";
}

bool external_url_allowed(std::string_view url) {
  auto colon = url.find(':');
  // No colon, or a colon at the start, means no scheme. "/usr/bin/xterm" and "-e foo" are refused
  // this way.
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme = lower(std::string(url.substr(0, colon)));
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
    return false;
  }
  // mailto and tel are taken without further parsing. javascript and file pass the character check
  // above but are not on this list.
  if (scheme == "mailto" || scheme == "tel") return true;
  if (scheme != "http" && scheme != "https") return false;
  UrlHandle parsed(curl_url(), curl_url_cleanup);
  std::string copy(url);
  // http and https must also parse as a full URL.
  return parsed && curl_url_set(parsed.get(), CURLUPART_URL, copy.c_str(), 0) == CURLUE_OK;
}

}  // namespace zelto::desktop::grant
