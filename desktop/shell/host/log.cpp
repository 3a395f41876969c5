/*
 * Formats the shell's log lines and writes them out. compute_log_folder picks a folder from the
 * environment, prepare_log_folder creates it, and Logger::open opens the configured files.
 * Logger::write then filters each record by level and target, stamps it with local time through
 * format_log_line, and sends the line to stdout and to every open file. One mutex covers both open
 * and write, so a reopen never interleaves with a write.
 */
#include "desktop/shell/host/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/service/common/enum_names.h"
#include "desktop/shell/host/control_escape.h"

namespace zelto::desktop {

namespace {

// Indexed in LogLevel's order, Error to Trace; the static_assert keeps the table and the enum the
// same length.
constexpr std::array<std::string_view, 5> kLogLevelNames{"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
static_assert(kLogLevelNames.size() == common::EnumCount<LogLevel::Trace>);

}  // namespace

std::string_view log_level_name(LogLevel level) {
  // "TRACE" is passed as the fallback name.
  return common::EnumEntry(kLogLevelNames, level, "TRACE");
}

std::string format_log_line(const std::tm& t, LogLevel level, std::string_view target,
                            std::string_view message) {
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, so 2025-03-07 is held as 125 and 2. The stamp
  // needs 22 characters, well inside 64.
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line = stamp;
  line += '[';
  line += log_level_name(level);
  line += "][";
  // Only the target and the message are escaped; the brackets and the level name come from this
  // code.
  append_control_escaped(line, target);
  line += "] ";
  append_control_escaped(line, message);
  return line;
}

bool log_target_filter(std::string_view target) {
  // A case-sensitive prefix match: "libcurl::connect" is dropped, while "LIBCURL" and "libcur"
  // pass.
  static constexpr std::string_view kHttpClientPrefix = "libcurl";
  return !target.starts_with(kHttpClientPrefix);
}

LogFolder compute_log_folder() {
  std::filesystem::path data_home;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Only absolute paths count, so a relative XDG_DATA_HOME falls through to HOME.
  if (xdg != nullptr && xdg[0] == '/') {
    data_home = xdg;
  } else if (home != nullptr && home[0] == '/') {
    data_home = std::filesystem::path(home) / ".local" / "share";
  }
  // The fallback flag makes prepare_log_folder check ownership and mode, because the /tmp folder
  // is shared.
  if (data_home.empty()) return {"/tmp/zelto", true};
  return {data_home / "zelto" / "logs", false};
}

std::string prepare_log_folder(const LogFolder& folder) {
  if (!folder.fallback) {
    std::error_code ec;
    std::filesystem::create_directories(folder.path, ec);
    return ec ? ec.message() : std::string();
  }
  // EEXIST is accepted, so the lstat below must check what already stands there. lstat does not
  // follow a symlink, so a link fails S_ISDIR. The folder must also be owned by the effective user
  // and have no group or other permission bits.
  if (::mkdir(folder.path.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
  struct stat st {};
  if (::lstat(folder.path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return "folder exists but is not a private folder of this user";
  }
  return {};
}

std::string Logger::open(const LogConfig& config) {
  std::lock_guard lock(mutex_);
  // Earlier descriptors are closed first, so open can be called again with a new config.
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  config_ = config;
  for (const auto& path : config.files) {
    std::error_code ec;
    // A failure here is ignored; the open below then reports its own error.
    std::filesystem::create_directories(path.parent_path(), ec);
    // O_NOFOLLOW refuses a symlink as the last component, and 0600 applies only when the file is
    // created.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Files opened before this one stay in fds_, and config_ has already been replaced.
    if (fd < 0) return "failed to open log file " + path.string() + ": " + std::strerror(errno);
    struct stat st {};
    // The comparison is strict: with a maximum of 100, a 101-byte file starts empty and a 100-byte
    // file keeps its contents.
    if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > config.max_file_size) {
      if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return "failed to begin log file " + path.string() + " anew: " + std::strerror(errno);
      }
    }
    fds_.push_back(fd);
  }
  return {};
}

void Logger::write(LogLevel level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mutex_);
  // A higher LogLevel is more verbose, so with max_level Debug every Trace record is dropped.
  if (level > config_.max_level || !log_target_filter(target)) return;
  // With no output at all, the time is neither read nor formatted.
  if (!config_.to_stdout && fds_.empty()) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string line = format_log_line(local, level, target, message);
  line += '\n';
  if (config_.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed per line, so output appears at once even when stdout is a buffered pipe.
    std::fflush(stdout);
  }
  for (int fd : fds_) {
    // One write per line on an O_APPEND descriptor keeps lines whole.
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  }
}

Logger& process_logger() {
  // A function-local static is built on first use, and its initialisation is thread-safe.
  static Logger logger;
  return logger;
}

}  // namespace zelto::desktop
