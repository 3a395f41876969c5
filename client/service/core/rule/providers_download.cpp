#include "client/service/core/rule/providers_download.h"

#include <curl/curl.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "client/service/common/atomic_file.h"
#include "client/service/common/format.h"
#include "client/service/core/config/config.h"
#include "client/service/log/log.h"

namespace zelto::rule {
namespace {

constexpr mode_t kFolderMode = 0755;
// Not writable by other users: the lists decide what is routed where.
constexpr mode_t kFileMode = 0644;
constexpr long kTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxRedirects = 10;
constexpr long kHttpOk = 200;

std::atomic<std::chrono::milliseconds> retry_pause{std::chrono::seconds(1)};

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// One GET with the rule downloads' client settings: 30 s for the whole request, IPv4 only, no proxy.
common::Result<std::string> FetchBody(std::string_view url) {
  InitCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return common::Error("curl_easy_init failed");
  const std::string target(url);
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  // Neither the proxy variables of the environment nor a configured proxy apply.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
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
