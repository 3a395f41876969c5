/*
 * Reads and writes the XDG autostart entry that launches this program at log-in, using GLib key
 * files. folder and entry_path pick the file, exec_line and entry_text build the text that enable
 * writes, and entry_enabled judges the text that is_enabled reads back. The file operations report
 * failure as an error text; is_enabled treats an unreadable file as not enabled.
 */
#include "desktop/shell/bridge/autostart.h"

#include <glib.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

namespace zelto::desktop::autostart {
namespace {

constexpr const char* kGroup = "Desktop Entry";
// The kernel appends this suffix to /proc/self/exe once the running binary's file has been
// replaced or removed.
constexpr std::string_view kDeletedMark = " (deleted)";

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

KeyFile new_key_file() {
  return KeyFile(g_key_file_new(), g_key_file_free);
}

// Takes ownership of the GError, frees it and returns its message; a null error yields "unknown
// error", so callers always get some text.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

std::filesystem::path folder(const char* config_home, const char* home) {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
  std::filesystem::path base;
  // Only an absolute value counts: "relative/cfg" with home "/home/u" gives
  // "/home/u/.config/autostart", and an empty or null HOME falls back to GLib's home directory.
  if (config_home != nullptr && config_home[0] == '/') {
    base = config_home;
  } else {
    base = std::filesystem::path(home != nullptr && home[0] != '\0' ? home : g_get_home_dir()) / ".config";
  }
  return base / "autostart";
}

std::filesystem::path entry_path(const std::string& identifier) {
  return folder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")) / (identifier + ".desktop");
}

std::string exec_line(const std::string& program) {
  // Inside double quotes, `"`, backquote, `$` and `\` take a backslash; a `%` is always doubled (field
  // codes).
  bool quote = program.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  // Quotes are added only when a reserved character is present: the space in /opt/My Apps/x wraps
  // the path in double quotes, while /opt/100%/x stays bare and becomes /opt/100%%/x.
  std::string out = quote ? "\"" : "";
  for (char c : program) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  // The flag follows the closing quote, so it splits off as its own argument.
  return out + " --minimized";
}

std::string entry_text(const std::string& program, const std::string& identifier) {
  KeyFile file = new_key_file();
  g_key_file_set_string(file.get(), kGroup, "Type", "Application");
  g_key_file_set_string(file.get(), kGroup, "Name", "Zelto");
  // The string escapes of the entry's format (a backslash doubled) come on top of Exec's own quoting.
  g_key_file_set_string(file.get(), kGroup, "Exec", exec_line(program).c_str());
  g_key_file_set_string(file.get(), kGroup, "Icon", identifier.c_str());
  g_key_file_set_boolean(file.get(), kGroup, "Terminal", FALSE);
  g_key_file_set_boolean(file.get(), kGroup, "X-GNOME-Autostart-enabled", TRUE);
  gsize length = 0;
  gchar* data = g_key_file_to_data(file.get(), &length, nullptr);
  std::string text(data, length);
  g_free(data);
  return text;
}

bool entry_enabled(const std::string& text) {
  KeyFile file = new_key_file();
  // Text that is not a key file, or that has no Exec to launch, is not an enabled entry.
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
    return false;
  if (!g_key_file_has_key(file.get(), kGroup, "Exec", nullptr)) return false;
  // Reads a boolean key, returning `otherwise` when the key is missing or not a boolean, and frees
  // the GError in that case.
  auto flag = [&](const char* key, bool otherwise) {
    GError* error = nullptr;
    gboolean value = g_key_file_get_boolean(file.get(), kGroup, key, &error);
    if (error != nullptr) {
      g_error_free(error);
      return otherwise;
    }
    return value != FALSE;
  };
  // With both keys absent, Hidden reads false and the GNOME flag reads true, so a bare entry
  // counts as enabled.
  return !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
}

std::optional<std::string> own_program() {
  std::error_code ec;
  // A failed read or an empty path yields nullopt.
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || path.empty()) return std::nullopt;
  if (path.ends_with(kDeletedMark)) path.resize(path.size() - kDeletedMark.size());
  return path;
}

std::optional<std::string> enable(const std::filesystem::path& path, const std::string& program,
                                  const std::string& identifier) {
  std::error_code ec;
  // Creates every missing folder above the entry. A folder that already exists is not an error,
  // but a file in its place is.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return "failed to create " + path.parent_path().string() + ": " + ec.message();
  std::string text = entry_text(program, identifier);
  GError* error = nullptr;
  // Written to a temporary file and renamed over the entry: a session starting meanwhile never reads half.
  if (!g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
    return "failed to write " + path.string() + ": " + take_error(error);
  }
  return std::nullopt;
}

std::optional<std::string> disable(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);  // an entry already gone is what was asked for
  if (ec) return "failed to remove " + path.string() + ": " + ec.message();
  return std::nullopt;
}

bool is_enabled(const std::filesystem::path& path) {
  gchar* data = nullptr;
  gsize length = 0;
  // A missing or unreadable file counts as not enabled, and the read error is discarded.
  if (!g_file_get_contents(path.c_str(), &data, &length, nullptr)) return false;
  std::string text(data, length);
  g_free(data);
  return entry_enabled(text);
}

}  // namespace zelto::desktop::autostart
