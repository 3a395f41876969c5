// Launch at log-in the XDG way: an autostart entry named after the application in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) that starts this program with `--minimized`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelto::desktop::autostart {

// The user's autostart folder: an absolute $XDG_CONFIG_HOME, else $HOME/.config, with "autostart" below it.
std::filesystem::path folder(const char* config_home, const char* home);

// The entry's file for the application identifier, in the folder of the current environment.
std::filesystem::path entry_path(const std::string& identifier);

// The Exec value that starts `program` hidden: the path quoted as the desktop-entry rules ask where it holds
// reserved characters, then the one argument --minimized.
std::string exec_line(const std::string& program);

// The whole entry.
std::string entry_text(const std::string& program, const std::string& identifier);

// Whether an entry's text starts the program at log-in: a desktop entry that is neither hidden nor switched
// off.
bool entry_enabled(const std::string& text);

// The running program's own path (without the " (deleted)" mark of a program replaced by an update).
std::optional<std::string> own_program();

// The plug-in's three commands on the entry at `path`; an error text on failure.
std::optional<std::string> enable(const std::filesystem::path& path, const std::string& program,
                                  const std::string& identifier);
std::optional<std::string> disable(const std::filesystem::path& path);
bool is_enabled(const std::filesystem::path& path);

}  // namespace zelto::desktop::autostart
