// The service's structured logger: one JSON object per line, keys "level", "ts", ["logger"], "caller",
// "msg", written to <data folder>/logs/service.log with size rotation and gzip copies, standard output
// as the fall-back.
//
//   log::Info("[storage] kept %s aside", path);
//
// A call below the current level costs one integer comparison. With no values the format is written
// unchanged (a lone "%" stays).
#pragma once

#include <atomic>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "client/service/common/format.h"

namespace zelto::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A format text together with the source position of the call that passed it.
struct FormatString {
  // clang-format off
  template <class Text>
    requires std::is_convertible_v<const Text&, std::string_view>
  FormatString(const Text& format,  // NOLINT: implicit so calls read log::Info("...")
               std::source_location location = std::source_location::current())
      : text(format), where(location) {}
  // clang-format on
  std::string_view text;
  std::source_location where;
};

struct LogSettings {
  std::string level;  // "TRACE", "DEBUG", "INFO", "WARN" or "ERROR"
  std::string path;
  std::string mode;  // "dev" or "production"
  int max_size = 0;  // megabytes
  int max_backups = 0;
  int max_age = 0;  // days
  bool compress = false;
};

namespace detail {
extern std::atomic<int> current_level;
// Writes one record through the current logger (nothing when there is none).
void Write(Level level, std::string message, const std::source_location& where);
}  // namespace detail

template <class... Args>
void Log(Level level, const FormatString& format, const Args&... args) {
  if (detail::current_level.load(std::memory_order_relaxed) > static_cast<int>(level)) return;
  if constexpr (sizeof...(Args) == 0) {
    detail::Write(level, std::string(format.text), format.where);
  } else {
    detail::Write(level, common::Sprintf(format.text, args...), format.where);
  }
}

template <class... Args>
void Trace(const FormatString& format, const Args&... args) {
  Log(Level::Trace, format, args...);
}
template <class... Args>
void Debug(const FormatString& format, const Args&... args) {
  Log(Level::Debug, format, args...);
}
template <class... Args>
void Info(const FormatString& format, const Args&... args) {
  Log(Level::Info, format, args...);
}
template <class... Args>
void Warn(const FormatString& format, const Args&... args) {
  Log(Level::Warn, format, args...);
}
template <class... Args>
void Error(const FormatString& format, const Args&... args) {
  Log(Level::Error, format, args...);
}

// Sets up the process-wide logger on the fixed log path; runs once, on the first call (also from the
// first record written), and the entry point calls it before anything else.
void Initialize();

// Sets up the process-wide logger on standard error at WARN instead, for the commands that only print
// (help, version, status): they open no log file and create no folder. Neither set-up follows the other:
// the first of the two called decides.
void InitializeOnTerminal();

// Changes the level the level functions honour; unknown texts give INFO.
void SetLogLevel(std::string_view level);
LogSettings GetSettings();

// Switches the output file (development builds): sets the level, then the file, falling back to
// standard output.
void Set(const std::string& path, std::string_view level);

// Hands every buffered record to the operating system (before the process ends from a worker thread).
void Flush();

class Core;

// A logger named "stack" for the user-space network stack's records. It writes to the output that was
// current when it was made (a later Set does not move it), with a minimum level of its own that the
// service's level does not affect.
class StackLogger {
 public:
  StackLogger(std::shared_ptr<const Core> core, Level minimum);

  bool Enabled(Level level) const;
  // `message` is written as it is; records below the minimum are dropped.
  void Write(Level level, std::string_view message,
             const std::source_location& where = std::source_location::current()) const;
  void Sync() const;

 private:
  std::shared_ptr<const Core> core_;
  Level minimum_;
};

// The stack logger with the minimum for a level number (0 and 1 debug, 3 warn, 4 error, else info);
// empty before set-up.
std::shared_ptr<StackLogger> GetStackLoggerWithLevel(int level);

}  // namespace zelto::log
