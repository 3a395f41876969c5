// Downloading a rule provider's file into "<data>/cache/rules". A download counts only with HTTP status
// 200 and replaces the file atomically, so an error page, a cut transfer or a failed write never replaces a
// good file.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "client/service/common/error.h"
#include "client/service/common/thread_pools.h"

namespace zelto::rule {

// "<data>/cache/rules/<last element of provider_path>"; "storage directory not initialized" before the
// data directory is known.
common::Result<std::filesystem::path> RuleFilePath(std::string_view provider_path);

// The lock that keeps two downloads (and a freshness check racing a download) of one rule file apart; the
// two splitting configurations share their provider files and are converted at the same time.
std::mutex& RuleFileLock(const std::filesystem::path& file);

// Fetches `url` into the rule file of `provider_path`, up to `tries` attempts, pausing i × the retry pause
// after the i-th failure. The caller holds RuleFileLock of that file. Errors: "storage directory not
// initialized", "create temp directory failed: %w", and of the last attempt "download failed (attempt %d):
// %w" or "write file failed (attempt %d): %w".
common::Status DownloadRuleFile(std::string_view url, std::string_view provider_path, int tries);

// One second in the service; tests shorten it. A pause ends early, and no attempt follows, once the
// service stops its outbound requests.
void SetDownloadRetryPause(std::chrono::milliseconds pause);

// The threads rule updates fan out on (one job per configuration, one per provider list): lists that keep
// their peers waiting never hold up the service's own blocking pool. Use with common::RunEach.
common::BlockingPool& RuleWorkPool();
// Joins those threads at shut-down; batches after it run on their callers' threads.
void StopRuleWork();

}  // namespace zelto::rule
