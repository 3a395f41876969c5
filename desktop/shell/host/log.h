// The shell's logging facility: one process-wide logger that every module and thread writes through.
//
// Line format of every output: [YYYY-MM-DD][HH:MM:SS][LEVEL][target] message, in local time. Control
// characters in a message are escaped (\n, \t, \xNN), so a logged value can never forge a line of its own.
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::desktop {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

std::string_view log_level_name(LogLevel level);

// One formatted line without its line feed.
std::string format_log_line(const std::tm& local_time, LogLevel level, std::string_view target,
                            std::string_view message);

// Whether a record of this target reaches the outputs: records of the HTTP client library (targets beginning
// with its seven-letter prefix) are dropped everywhere.
bool log_target_filter(std::string_view target);

// The folder of "desktop.log": $XDG_DATA_HOME/zelto/logs, else ~/.local/share/zelto/logs; when neither can
// be found, the fall-back folder /tmp/zelto (no "logs" below it).
struct LogFolder {
  std::filesystem::path path;
  bool fallback = false;
};
LogFolder compute_log_folder();

// Creates the log folder. The shared fall-back folder must be a real directory of ours with mode 0700, so
// another user cannot plant or read our log there. Returns an error text, empty on success.
std::string prepare_log_folder(const LogFolder& folder);

struct LogConfig {
  LogLevel max_level = LogLevel::Debug;
  bool to_stdout = true;
  std::vector<std::filesystem::path> files;  // appended to, created when absent
  std::uintmax_t max_file_size = 50'000'000;
};

class Logger {
 public:
  // Opens every file output; a file larger than the maximum size is begun anew. Returns an error text, empty
  // on success.
  std::string open(const LogConfig& config);
  void write(LogLevel level, std::string_view target, std::string_view message);

 private:
  std::mutex mutex_;
  LogConfig config_{LogLevel::Debug, false, {}, 50'000'000};
  std::vector<int> fds_;
};

// The process-wide logger; records written before it is opened go nowhere.
Logger& process_logger();

inline void log_error(std::string_view target, std::string_view message) {
  process_logger().write(LogLevel::Error, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
  process_logger().write(LogLevel::Warn, target, message);
}
inline void log_info(std::string_view target, std::string_view message) {
  process_logger().write(LogLevel::Info, target, message);
}
inline void log_debug(std::string_view target, std::string_view message) {
  process_logger().write(LogLevel::Debug, target, message);
}

namespace target {
inline constexpr std::string_view kMain = "zelto_desktop";
inline constexpr std::string_view kWindow = "zelto_desktop::window";
inline constexpr std::string_view kTray = "zelto_desktop::tray";
inline constexpr std::string_view kService = "zelto_desktop::service";
inline constexpr std::string_view kUpdater = "zelto_desktop::updater";
inline constexpr std::string_view kLogUpload = "zelto_desktop::log_upload";
}  // namespace target

}  // namespace zelto::desktop
