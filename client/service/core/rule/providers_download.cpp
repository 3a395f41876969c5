#include "client/service/core/rule/providers_download.h"

#include <curl/curl.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "client/service/common/atomic_file.h"
#include "client/service/common/curl_download.h"
#include "client/service/common/format.h"
#include "client/service/core/config/config.h"
#include "client/service/log/log.h"

namespace zelto::rule {
namespace {

constexpr mode_t kFolderMode = 0755;
// Not writable by other users: the lists decide what is routed where.
constexpr mode_t kFileMode = 0644;
constexpr common::DownloadLimits kLimits{.total = std::chrono::seconds(30),
                                         .connect = std::chrono::seconds(30)};
constexpr long kHttpOk = 200;

std::atomic<std::chrono::milliseconds> retry_pause{std::chrono::seconds(1)};

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// One GET with the rule downloads' client settings: 30 s for the whole request, IPv4 only, no proxy.
common::Result<std::string> FetchBody(std::string_view url) {
  common::InitCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return common::Error("curl_easy_init failed");
  const std::string target(url);
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  common::ApplyDownloadOptions(handle, target.c_str(), kLimits, error_text);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    common::Error error(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT) error.WithTimeout();
    return error;
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != kHttpOk) {
    return common::Errorf("unexpected HTTP status: %d", status).WithHttpStatus(static_cast<int>(status));
  }
  return body;
}

}  // namespace

common::Result<std::filesystem::path> RuleFilePath(std::string_view provider_path) {
  const std::string data_dir = config::GetDir();
  if (data_dir.empty()) return common::Error("storage directory not initialized");
  return std::filesystem::path(data_dir) / "cache" / "rules" /
         std::filesystem::path(provider_path).filename();
}

std::mutex& RuleFileLock(const std::filesystem::path& file) {
  static std::mutex registry_lock;
  static std::map<std::filesystem::path, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(registry_lock);
  auto& slot = locks[file.lexically_normal()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

common::Status DownloadRuleFile(std::string_view url, std::string_view provider_path, int tries) {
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
    if (attempt < tries) std::this_thread::sleep_for(attempt * retry_pause.load());
  }
  return last;
}

void SetDownloadRetryPause(std::chrono::milliseconds pause) {
  retry_pause.store(pause);
}

}  // namespace zelto::rule
