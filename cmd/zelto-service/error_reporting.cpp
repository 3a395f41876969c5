/*
 * Keeps the single Sentry client behind client_mutex and sends each reporting call through
 * Client(). Client() answers null until initSentry publishes a client, and then every call skips
 * reporting. initSentry picks the DSN, builds options with a release name from the build info, and
 * tags the client before moving it in under the lock. reportError logs before it reports.
 * ReportPanic sends an exception event with frames from the current stack, then a fatal message
 * with the thread count and memory figures.
 */
#include "cmd/zelto-service/error_reporting.h"

#include <boost/stacktrace.hpp>
#include <memory>
#include <mutex>

#include "client/service/common/build_info.h"
#include "client/service/core/config/device_id.h"
#include "client/service/core/debug/memory_stats.h"
#include "client/service/log/log.h"
#include "cmd/zelto-service/sentry_client.h"
#include "cmd/zelto-service/test_hooks.h"

namespace zelto::cmd {
namespace {

constexpr char kPlatformOS[] = "linux";
constexpr char kPlatformArch[] = "amd64";
// The same key names both the thread tag and the thread field in the memory context.
constexpr char kTasksKey[] = "num_threads";

#if defined(__clang__)
constexpr const char* kRuntimeVersion = "clang " __clang_version__;
#else
constexpr const char* kRuntimeVersion = "gcc " __VERSION__;
#endif

std::mutex client_mutex;
std::unique_ptr<SentryClient> client;  // set once by initSentry, never replaced

// The lock guards only the pointer read, and the client is used after the lock is released. That
// works because nothing shown replaces the client once it is set.
SentryClient* Client() {
  std::lock_guard lock(client_mutex);
  return client.get();
}

std::string Release() {
  std::string release = "zelto-service@" + std::string(common::BuildVersion());
  const std::string_view commit = common::BuildCommit();
  if (!commit.empty() && commit != "unknown") release += "+" + std::string(commit.substr(0, 7));
  return release;
}

}  // namespace

// For example, "0123456789ab" becomes "01234567...", and identities of eight characters or fewer
// come back unchanged.
std::string ShortIdentity(std::string_view identity) {
  if (identity.size() <= 8) return std::string(identity);
  return std::string(identity.substr(0, 8)) + "...";
}

void initSentry() {
  // A DSN from TestSentryDsn, when present, takes priority over the compiled-in one.
  const std::string dsn_text = TestSentryDsn().value_or(ZELTO_SENTRY_DSN);
  if (dsn_text.empty()) return;  // this build reports nothing
  common::Result<SentryDsn> dsn = ParseSentryDsn(dsn_text);
  if (!dsn) {
    log::Error("Sentry初始化失败: %v", dsn.error());
    return;
  }
  SentryOptions options;
  options.environment = common::IsDevelopmentBuild() ? "development" : "production";
  options.release = Release();
  options.client_name = "zelto-service/" + std::string(common::BuildVersion());
  // The client is fully tagged before it is published, so Client() never hands out a client that
  // lacks its tags.
  auto made = std::make_unique<SentryClient>(std::move(*dsn), options);
  made->SetTag("os", kPlatformOS);
  made->SetTag("arch", kPlatformArch);
  made->SetTag("build_time", std::string(common::BuildTime()));
  made->SetTag("compiler", kRuntimeVersion);
  {
    std::lock_guard lock(client_mutex);
    client = std::move(made);
  }
  log::Info("Sentry错误监控已启用 [env=%s, release=%s]", options.environment, options.release);
}

void reportError(const common::Error& error, std::string_view context) {
  // The log line is written even when reporting is off.
  log::Error("%s: %v", context, error);
  SentryClient* reporter = Client();
  if (reporter == nullptr) return;
  SentryScope scope;
  scope.level = "error";
  scope.tags = {{"error_type", "service_error"}, {"error_context", std::string(context)}};
  scope.breadcrumbs.push_back({"error", std::string(context), "error", 0});
  reporter->CaptureException("Error", error.Message(), {}, scope);
}

void setSentryUser() {
  const std::string identity = config::GetJ6UDID();
  // With no device identity, the user stays unset and nothing is logged.
  if (identity.empty()) return;
  if (SentryClient* reporter = Client()) reporter->SetUser(identity);
  log::Debug("Sentry 用户上下文已设置 [udid=%s]", ShortIdentity(identity));
}

void AddLifecycleBreadcrumb(std::string_view message) {
  if (SentryClient* reporter = Client())
    reporter->AddBreadcrumb({"lifecycle", std::string(message), "info", 0});
}

void FlushErrorReports(std::chrono::milliseconds limit) {
  if (SentryClient* reporter = Client()) reporter->Flush(limit);
}

void ReportPanic(std::string_view type, std::string_view value, std::string_view) {
  SentryClient* reporter = Client();
  if (reporter == nullptr) return;
  std::vector<SentryFrame> frames;
  // These are the frames of this call's own stack, so they include ReportPanic and its callers.
  for (const boost::stacktrace::frame& frame : boost::stacktrace::stacktrace()) {
    const std::string file = frame.source_file();
    // When the file name has no '/', rfind gives npos and npos + 1 wraps to 0, so the whole name
    // is kept.
    frames.push_back(
        {frame.name(), file, file.substr(file.rfind('/') + 1), static_cast<unsigned>(frame.source_line())});
  }
  SentryScope value_scope;
  value_scope.level = "fatal";
  reporter->CaptureException(std::string(type), std::string(value), std::move(frames), value_scope);

  // Byte counts become whole MiB by integer division, so a heap of 5,000,000 bytes reports as 4.
  const debug::MemoryStats memory = debug::ReadMemoryStats();
  SentryScope scope;
  scope.level = "fatal";
  scope.tags = {{"crash_type", "panic"}, {kTasksKey, std::to_string(memory.threads)}};
  scope.contexts["memory"] = {{"alloc_mb", memory.heap_alloc / 1048576},
                              {"sys_mb", memory.total_sys / 1048576},
                              {"num_gc", memory.num_gc},
                              {kTasksKey, memory.threads},
                              {"heap_objects", 0},
                              {"heap_alloc_mb", memory.heap_alloc / 1048576},
                              {"stack_inuse_mb", memory.stack_inuse / 1048576}};
  reporter->CaptureMessage("FATAL: service panic: " + std::string(value), scope);
}

}  // namespace zelto::cmd
