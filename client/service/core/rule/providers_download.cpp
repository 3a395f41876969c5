#include "client/service/core/rule/providers_download.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "client/service/common/atomic_file.h"
#include "client/service/common/format.h"
#include "client/service/common/http/http_client.h"
#include "client/service/core/config/config.h"
#include "client/service/log/log.h"

namespace zelto::rule {
namespace {

constexpr mode_t kFolderMode = 0755;
// Not writable by other users: the lists decide what is routed where.
constexpr mode_t kFileMode = 0644;
constexpr common::http::Limits kLimits{.total = std::chrono::seconds(30),
                                       .connect = std::chrono::seconds(30)};
constexpr int kHttpOk = 200;

// Most of a list's time is spent waiting (on its server, between attempts): as many lists as the built-in
// configurations name can wait at once, or `set_config` outlasts its caller's limit against a refusing
// server. The two splitting configurations name the same 13 lists, so half of these threads wait for the
// other half's download of their file; fetching each list once per update would halve them.
constexpr int kRuleWorkThreads = 32;
constexpr std::chrono::seconds kRuleWorkLinger{5};

// Waits `pause`; false, at once, when the service stops its outbound requests meanwhile.
bool PauseBeforeRetry(std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mutex);
  const std::stop_token stop = common::http::OutboundRequestsStop();
  never_notified.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

// One GET with the rule downloads' client settings: 30 s for the whole request, IPv4 only, no proxy.
common::Result<std::string> FetchBody(std::string_view url) {
  auto options = common::http::DownloadOptions(kLimits);
  options.accept_encoding = "gzip";
  auto answer = common::http::Fetch({.url = std::string(url)}, std::move(options));
  if (!answer) return answer.error();
  if (answer->status != kHttpOk) {
    return common::Errorf("unexpected HTTP status: %d", answer->status).WithHttpStatus(answer->status);
  }
  return std::move(answer->body);
}

}  // namespace

common::Result<std::filesystem::path> RuleFilePath(std::string_view provider_path) {
  const std::string data_dir = config::GetDir();
  if (data_dir.empty()) return common::Error("storage directory not initialized");
  return std::filesystem::path(data_dir) / "cache" / "rules" /
         std::filesystem::path(provider_path).filename();
}

RuleDownloads::RuleDownloads(std::chrono::milliseconds retry_pause)
    : retry_pause_(retry_pause), pool_(kRuleWorkThreads, kRuleWorkLinger, "rule-update") {}

std::mutex& RuleDownloads::FileLock(const std::filesystem::path& file) {
  std::lock_guard lock(locks_mu_);
  auto& slot = locks_[file.lexically_normal()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

common::Status RuleDownloads::Download(std::string_view url, std::string_view provider_path, int tries) {
  auto file = RuleFilePath(provider_path);
  if (!file) return file.error();
  if (auto made = common::CreateFolders(file->parent_path(), kFolderMode); !made) {
    return common::Errorf("create temp directory failed: %w", made.error());
  }
  common::Status last;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    log::Trace("Downloading rule file, attempt %d/%d: %s", attempt, tries, url);
    if (auto body = FetchBody(url); !body) {
      last = common::Errorf("download failed (attempt %d): %w", attempt, body.error());
      log::Trace("Download attempt %d failed: %v", attempt, body.error());
    } else if (auto written = common::WriteFileAtomically(*file, *body, kFileMode); !written) {
      last = common::Errorf("write file failed (attempt %d): %w", attempt, written.error());
      log::Trace("File write attempt %d failed: %v", attempt, written.error());
    } else {
      log::Trace("Successfully downloaded rule file on attempt %d: %s", attempt, *file);
      return {};
    }
    if (attempt < tries && !PauseBeforeRetry(attempt * retry_pause_)) break;
  }
  return last;
}

}  // namespace zelto::rule
