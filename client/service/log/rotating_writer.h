// The log file. Before a write would take it past its maximum size, the file is moved to a dated copy
// beside it (see backup_files.h) and a new one is started; a background thread then compresses the copies
// and removes those beyond the number and age the policy keeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

#include "client/service/log/background_job.h"
#include "client/service/log/output.h"

namespace zelto::log {

struct RotationPolicy {
  std::int64_t max_bytes = 100 * 1024 * 1024;
  int max_backups = 7;    // 0: keep every copy
  int max_age_days = 30;  // 0: keep copies of any age
  bool compress = true;
};

class RotatingWriter final : public Output {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr mode_t kFileMode = 0644;

  RotatingWriter(
      std::filesystem::path path, RotationPolicy policy,
      Clock clock = [] { return std::chrono::system_clock::now(); });
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Opens the file for appending, creating it when missing. A symbolic link in its place is refused
  // rather than followed. Write opens the file too when this was not called.
  common::Status Open();
  // Gives the open file the mode 0644, whatever the umask made of it.
  common::Status SetFileMode();

  // Fails for a record longer than the maximum size; nothing is written then.
  common::Status Write(std::string_view record) override;
  // Every write goes straight to the operating system: nothing to do.
  void Sync() override {}

  const std::filesystem::path& path() const { return path_; }
  const RotationPolicy& policy() const { return policy_; }

  // Waits until the copies made so far are compressed and pruned.
  void WaitForBackgroundWork() { maintenance_.WaitIdle(); }

 private:
  common::Status OpenLocked();
  common::Status RotateLocked();
  common::Status WriteAllLocked(std::string_view record);
  void PruneAndCompress();

  const std::filesystem::path path_;
  const RotationPolicy policy_;
  const Clock clock_;

  std::mutex mutex_;  // serialises writes and rotation
  int fd_ = -1;
  std::int64_t size_ = 0;

  // Last, so that it stops before the members its job reads are gone.
  BackgroundJob maintenance_;
};

}  // namespace zelto::log
