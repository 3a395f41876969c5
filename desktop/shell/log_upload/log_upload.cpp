/*
 * Runs one log upload. Each entry of kLogSources collects its text (the service log, the panic
 * logs, the desktop log and the system event log lines), and UploadRun stores it through
 * upload_log_to_s3, keeping the stored objects and the failure texts in source order. The cancel
 * flag is checked before each source, so a cancelled run returns whatever it had already stored.
 * Only when at least one object was stored does a chat alert follow, and a failed alert is just
 * logged. The result succeeds if anything was stored, and any remaining failures are joined into
 * its error text.
 */
#include "desktop/shell/log_upload/log_upload.h"

#include <algorithm>
#include <array>

#include "client/service/common/system_dirs.h"
#include "desktop/shell/host/log.h"
#include "desktop/shell/host/utf8_text.h"
#include "desktop/shell/log_upload/chat_alert.h"
#include "desktop/shell/log_upload/event_log.h"

namespace zelto::desktop {
namespace {

void upload_log(LogLevel level, const std::string& message) {
  process_logger().write(level, target::kLogUpload, message);
}

// A separator is added only once the output is non-empty. For example {"a","b"} joined with "; "
// gives "a; b", while a leading empty text gets no separator after it.
std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// Both the prefix and the suffix must fit without overlap. "panic-.log" (10 bytes) matches;
// "panic.log" does not.
bool is_panic_log_name(std::string_view name) {
  constexpr std::string_view kPrefix = "panic-", kSuffix = ".log";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.substr(0, kPrefix.size()) == kPrefix &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// Opens one named log ("service", "desktop") with the records "Read <name> log: <path> (<n> bytes)" or
// "Failed to read <name> log: <why>".
std::variant<LogFile, std::string> open_named_log(std::string_view name, const std::filesystem::path& path) {
  auto opened = open_log_file(path);
  if (auto* failure = std::get_if<std::string>(&opened)) {
    upload_log(LogLevel::Warn, "Failed to read " + std::string(name) + " log: " + *failure);
  } else {
    upload_log(LogLevel::Info, "Read " + std::string(name) + " log: " + path.string() + " (" +
                                   std::to_string(std::get<LogFile>(opened).size) + " bytes)");
  }
  // The result is passed back unchanged, so each caller decides what a failure adds to the text.
  return opened;
}

// An unreadable service log is stored as the reason why it is missing.
LogText collect_service_log(const LogUploadSetup&) {
  auto opened = open_named_log("service", service_log_dir() / "service.log");
  // A missing service log still yields a non-empty text, so the stored object explains the gap
  // instead of being absent.
  if (auto* failure = std::get_if<std::string>(&opened))
    return LogText("(Failed to read service log: " + *failure + ")");
  LogText text;
  text.append(std::move(std::get<LogFile>(opened)));
  return text;
}

// The panic-*.log files in name order, each as a block "========== name ==========" and its text, blocks
// separated by an empty line. Unreadable files are left out.
LogText collect_crash_logs(const LogUploadSetup&) {
  LogText text;
  const std::filesystem::path dir = service_log_dir();
  std::error_code ec;
  // A status error counts as a missing directory. The code checks ec because status reports
  // failures through it instead of throwing.
  if (!std::filesystem::exists(std::filesystem::status(dir, ec)) || ec) {
    upload_log(LogLevel::Info, "Panic log directory does not exist: " + dir.string());
    return text;
  }
  std::vector<std::filesystem::path> files;
  // Iteration stops at the first error and keeps the names found up to then.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_panic_log_name(it->path().filename().string())) files.push_back(it->path());
  }
  // Directory order is unspecified, so names are sorted bytewise. For example "panic-10.log" sorts
  // before "panic-2.log".
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  bool first = true;
  for (const auto& path : files) {
    auto opened = open_log_file(path);
    auto* file = std::get_if<LogFile>(&opened);
    // Unreadable files are skipped without a record, unlike the named logs.
    if (file == nullptr) continue;
    upload_log(LogLevel::Info,
               "Found panic log: " + path.string() + " (" + std::to_string(file->size) + " bytes)");
    // The first block gets no blank line before its header. The file name is made valid UTF-8
    // because it becomes part of the log text.
    text.append((first ? "" : "\n\n") + std::string("========== ") + to_valid_utf8(path.filename().string()) +
                " ==========\n");
    text.append(std::move(*file));
    first = false;
  }
  if (!text.empty()) {
    // This size counts the header lines plus the file sizes taken at opening.
    upload_log(LogLevel::Info, "Combined crash logs: " + std::to_string(text.size()) + " bytes");
  } else {
    upload_log(LogLevel::Info, "No crash logs found");
  }
  return text;
}

LogText collect_desktop_log(const LogUploadSetup&) {
  LogText text;
  auto opened = open_named_log("desktop", compute_log_folder().path / "desktop.log");
  // An unreadable desktop log leaves the text empty, so its source is not stored.
  if (auto* file = std::get_if<LogFile>(&opened)) text.append(std::move(*file));
  return text;
}

LogText collect_system_log(const LogUploadSetup& setup) {
  return LogText(read_windows_event_log(setup.system_log));
}

// The kinds in the order they are collected and stored; only the service log is stored also when empty (the
// store then fails and says so).
struct LogSource {
  std::string_view log_type;
  LogText (*collect)(const LogUploadSetup&);
  bool stored_when_empty;
  std::string_view failure_record;
};
// This order fixes the order of uploaded_files and of the failure texts.
constexpr std::array<LogSource, 4> kLogSources = {{
    {"service", collect_service_log, true, "Service log upload failed: "},
    {"crash", collect_crash_logs, false, "Crash log upload failed: "},
    {"desktop", collect_desktop_log, false, "Desktop log upload failed: "},
    {"system", collect_system_log, false, "System log upload failed: "},
}};

// The run's two lists: what was stored and what failed.
struct UploadRun {
  const LogUploadSetup& setup;
  const std::optional<std::string>& feedback_id;
  const std::atomic<bool>& cancelled;
  std::vector<UploadedFile> stored;
  std::vector<std::string> failures;

  // A success is kept for the result and the alert. A failure is logged with the source's prefix
  // and kept for the summary error.
  void store(const LogSource& source, const LogText& text) {
    auto outcome =
        upload_log_to_s3(source.log_type, text, feedback_id, setup.endpoints.bucket_base_url, cancelled);
    if (auto* file = std::get_if<UploadedFile>(&outcome)) {
      stored.push_back(std::move(*file));
      return;
    }
    const std::string& failure = std::get<std::string>(outcome);
    upload_log(LogLevel::Warn, std::string(source.failure_record) + failure);
    failures.push_back(failure);
  }
};

}  // namespace

nlohmann::ordered_json to_json(const UploadResult& result) {
  nlohmann::ordered_json out;
  out["success"] = result.success;
  out["uploaded_files"] = nlohmann::ordered_json::array();
  for (const auto& file : result.uploaded_files) out["uploaded_files"].push_back(to_json(file));
  out["error"] = result.error ? nlohmann::ordered_json(*result.error) : nullptr;
  return out;
}

std::filesystem::path service_log_dir() {
  return common::ServiceLogDir();
}

UploadResult upload_service_logs(const UploadLogParams& requested, const LogUploadSetup& setup,
                                 const std::atomic<bool>& cancelled) {
  upload_log(LogLevel::Info, "Starting service log upload: reason=" + requested.reason);
  // The id becomes part of object keys and URLs: anything but the interface's id form is replaced.
  UploadLogParams params = requested;
  // An absent id stays absent. Only a present but invalid one is replaced.
  if (params.feedback_id && !is_valid_feedback_id(*params.feedback_id))
    params.feedback_id = random_object_id();

  // run holds references to params.feedback_id and cancelled, so both must outlive it; here they
  // are a local and the caller's flag.
  UploadRun run{setup, params.feedback_id, cancelled, {}, {}};
  for (const LogSource& source : kLogSources) {
    // Cancellation is checked only between sources. A transfer already under way is ended by
    // upload_http's progress callback.
    if (cancelled) {
      upload_log(LogLevel::Info,
                 "Service log upload cancelled: " + std::to_string(run.stored.size()) + " files uploaded");
      const bool stored_any = !run.stored.empty();
      return {stored_any, std::move(run.stored), "Upload cancelled"};
    }
    // Collection always runs. Emptiness is judged afterwards, so a skipped source still costs its
    // reading.
    if (LogText text = source.collect(setup); source.stored_when_empty || !text.empty()) {
      run.store(source, text);
    }
  }

  // No object was stored, so no alert is sent.
  if (run.stored.empty()) return {false, {}, "All uploads failed: " + join(run.failures, "; ")};
  upload_log(LogLevel::Info, "Sending Slack alert for: " + params.reason);
  // A failed alert does not change the result.
  if (auto failure = send_slack_alert(params, run.stored, setup.endpoints, cancelled)) {
    upload_log(LogLevel::Debug, "Slack alert skipped: " + *failure);
  }
  upload_log(LogLevel::Info,
             "Service log upload completed: " + std::to_string(run.stored.size()) + " files uploaded");
  std::optional<std::string> error;
  // Some sources failed while others were stored: success stays true, with the failures listed.
  if (!run.failures.empty()) error = "Partial failures: " + join(run.failures, "; ");
  return {true, std::move(run.stored), std::move(error)};
}

}  // namespace zelto::desktop
