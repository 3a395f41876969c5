// Downloading a rule provider's file into "<data>/cache/rules". A download counts only with HTTP status
// 200 and replaces the file atomically, so an error page, a cut transfer or a failed write never replaces a
// good file.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "client/service/common/error.h"
#include "client/service/common/thread_pools.h"

namespace zelto::rule {

// "<data>/cache/rules/<last element of provider_path>"; "storage directory not initialized" before the
// data directory is known.
common::Result<std::filesystem::path> RuleFilePath(std::string_view provider_path);

// The service's rule-provider downloads: the lock of each rule file, the pause between attempts, and the
// threads rule updates fan out on (one job per configuration, one per provider list), so that lists that
// keep their peers waiting never hold up the service's own blocking pool. Destroying it joins those threads.
class RuleDownloads {
 public:
  // `retry_pause`: one second in the service; tests shorten it.
  explicit RuleDownloads(std::chrono::milliseconds retry_pause = std::chrono::seconds(1));
  RuleDownloads(const RuleDownloads&) = delete;
  RuleDownloads& operator=(const RuleDownloads&) = delete;

  // The lock that keeps two downloads (and a freshness check racing a download) of one rule file apart;
  // the two splitting configurations share their provider files and are converted at the same time.
  std::mutex& FileLock(const std::filesystem::path& file);

  // Fetches `url` into the rule file of `provider_path`, up to `tries` attempts, pausing i × the retry
  // pause after the i-th failure; a pause ends early, and no attempt follows, once the service stops its
  // outbound requests. The caller holds FileLock of that file. Errors: "storage directory not
  // initialized", "create temp directory failed: %w", and of the last attempt "download failed (attempt
  // %d): %w" or "write file failed (attempt %d): %w".
  common::Status Download(std::string_view url, std::string_view provider_path, int tries);

  // The update threads; use with common::RunEach.
  common::BlockingPool& pool() { return pool_; }

 private:
  const std::chrono::milliseconds retry_pause_;
  std::mutex locks_mu_;  // guards only the map
  std::map<std::filesystem::path, std::unique_ptr<std::mutex>> locks_;
  common::BlockingPool pool_;
};

}  // namespace zelto::rule
