// The process-wide logger: its set-up on the log file (standard output as the fall-back), the level the
// level functions honour, and the entry points of log.h.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "client/service/common/build_info.h"
#include "client/service/common/format.h"
#include "client/service/common/system_dirs.h"
#include "client/service/log/core.h"
#include "client/service/log/level.h"
#include "client/service/log/log.h"
#include "client/service/log/output.h"
#include "client/service/log/rotating_writer.h"

namespace zelto::log {

namespace detail {
std::atomic<int> current_level{static_cast<int>(common::IsDevelopmentBuild() ? Level::Trace : Level::Debug)};
}  // namespace detail

namespace {

constexpr RotationPolicy kFilePolicy{};
constexpr mode_t kDirectoryMode = 0755;
constexpr std::int64_t kMegabyte = 1024 * 1024;

// Where the level functions write: a core, and the file writer behind it (none for standard output).
struct Destination {
  std::shared_ptr<const Core> core;
  std::shared_ptr<RotatingWriter> writer;
};

struct LoggerState {
  std::shared_mutex mutex;  // exclusive for set-up and level changes, shared for reading
  Destination current;
  std::filesystem::path fixed_path;  // the log file's path, chosen once at set-up
};

// Never destroyed: threads that outlive main may still log while static objects are torn down.
LoggerState& State() {
  static auto* state = new LoggerState();
  return *state;
}

std::filesystem::path FixedLogPath() {
  return common::ServiceLogDir() / "service.log";
}

void PrintToStderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
}

bool IsDirectory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `dir` and its missing parents with mode 0755: the service runs as root and other users must not
// be able to add files (a planted link) beside the log.
common::Status CreateLogDirectory(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), kDirectoryMode) != 0 && errno != EEXIST && !IsDirectory(partial)) {
      return common::PathError("mkdir", partial.string(), errno);
    }
  }
  if (!IsDirectory(dir)) return common::PathError("mkdir", dir.string(), ENOTDIR);
  // The umask may have narrowed it, and a folder left by an older version may be wider.
  if (::chmod(dir.c_str(), kDirectoryMode) != 0) {
    PrintToStderr(common::Sprintf("Warning: failed to set log directory permission: %v\n",
                                  common::PathError("chmod", dir.string(), errno)));
  }
  return {};
}

// Writes through `core` as the service's logger does, so the core's minimum applies but the level the
// level functions honour does not.
void WriteThrough(const Core& core, Level level, const std::string& message,
                  const std::source_location& where = std::source_location::current()) {
  if (core.Enabled(level)) core.Write(level, {}, message, where);
}

// Makes a core for the current level on `output` current. Returns the destination it replaces, for the
// caller to release after the lock: releasing a writer waits for its compression to finish.
Destination ReplaceLocked(std::shared_ptr<Output> output, std::shared_ptr<RotatingWriter> writer) {
  auto core = std::make_shared<const Core>(std::move(output), CoreMinimumFor(detail::current_level.load()));
  return std::exchange(State().current, Destination{std::move(core), std::move(writer)});
}

common::Status SetupRotatingLogger(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  if (common::Status created = CreateLogDirectory(dir); !created) {
    return common::Errorf("failed to create log directory: %w", created.error());
  }
  auto writer = std::make_shared<RotatingWriter>(path, kFilePolicy);
  if (common::Status opened = writer->Open(); !opened) {
    return common::Errorf("failed to open log file: %w", opened.error());
  }
  Destination replaced;
  // The notice goes through the new core while the lock is held; a level function would wait for it.
  std::unique_lock lock(State().mutex);
  replaced = ReplaceLocked(writer, writer);
  const Core& core = *State().current.core;
  WriteThrough(core, Level::Info, common::Sprintf("Log system started: %s", path.string()));
  if (common::Status restricted = writer->SetFileMode(); !restricted) {
    WriteThrough(core, Level::Warn,
                 common::Sprintf("Failed to set log file permission: %v", restricted.error()));
  }
  return {};
}

void SetupStreamLogging(std::FILE* stream, std::string_view name) {
  Destination replaced;
  std::unique_lock lock(State().mutex);
  replaced = ReplaceLocked(std::make_shared<StreamOutput>(stream, name), nullptr);
}

void SetupStdoutLogging() {
  SetupStreamLogging(stdout, "/dev/stdout");
}

// Either set-up runs once per process, whichever comes first.
std::once_flag& SetUpOnce() {
  static std::once_flag once;
  return once;
}

std::shared_ptr<const Core> CurrentCore() {
  std::shared_lock lock(State().mutex);
  return State().current.core;
}

}  // namespace

namespace detail {

void Write(Level level, std::string message, const std::source_location& where) {
  Initialize();
  const auto core = CurrentCore();
  if (core) WriteThrough(*core, level, message, where);
}

}  // namespace detail

void Initialize() {
  std::call_once(SetUpOnce(), [] {
    const std::filesystem::path path = FixedLogPath();
    {
      std::unique_lock lock(State().mutex);
      State().fixed_path = path;
    }
    if (common::Status ready = SetupRotatingLogger(path); !ready) {
      PrintToStderr(
          common::Sprintf("Log system initialization failed: %v, falling back to stdout\n", ready.error()));
      SetupStdoutLogging();
    }
  });
}

void InitializeOnTerminal() {
  std::call_once(SetUpOnce(), [] {
    SetLogLevel("WARN");
    SetupStreamLogging(stderr, "/dev/stderr");
  });
}

void SetLogLevel(std::string_view level) {
  std::unique_lock lock(State().mutex);
  detail::current_level.store(static_cast<int>(ParseLevel(level)));
}

LogSettings GetSettings() {
  LogSettings settings;
  settings.level = LevelName(detail::current_level.load());
  settings.mode = common::IsDevelopmentBuild() ? "dev" : "production";
  std::shared_lock lock(State().mutex);
  const auto& writer = State().current.writer;
  const RotationPolicy policy = writer ? writer->policy() : kFilePolicy;
  if (writer) {
    settings.path = writer->path().string();
  } else {
    settings.path = (State().fixed_path.empty() ? FixedLogPath() : State().fixed_path).string();
  }
  settings.max_size = static_cast<int>(policy.max_bytes / kMegabyte);
  settings.max_backups = policy.max_backups;
  settings.max_age = policy.max_age_days;
  settings.compress = policy.compress;
  return settings;
}

void Set(const std::string& path, std::string_view level) {
  // The fixed path is set up first, so that a later first log call does not replace this file.
  Initialize();
  SetLogLevel(level);
  if (common::Status ready = SetupRotatingLogger(path); !ready) {
    PrintToStderr(common::Sprintf("Failed to set log file, using stdout: %v\n", ready.error()));
    SetupStdoutLogging();
  }
}

void Flush() {
  if (const auto core = CurrentCore()) core->Sync();
}

std::shared_ptr<StackLogger> GetStackLoggerWithLevel(int level) {
  auto core = CurrentCore();
  if (!core) return nullptr;
  return std::make_shared<StackLogger>(std::move(core), CoreMinimumFor(level));
}

}  // namespace zelto::log
