// When the program looks for updates, what it logs, and what the update commands answer. The automatic task
// checks first_check after start-up and again `interval` after each check ended; a manual check does the same
// at once. Either installs a newer release itself, which ends the program. One update runs at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "desktop/shell/updater/updater_settings.h"

namespace zelto::desktop {

struct UpdateInfo {
  std::string current_version;
  std::string new_version;
  std::optional<std::string> release_notes;
};
nlohmann::ordered_json to_json(const UpdateInfo& info);

// A copy of the pending-update slot (nothing fills it: both update paths install at once).
std::optional<UpdateInfo> get_update_status();

struct UpdateCheckAnswer {
  bool ok = true;
  std::string text;  // the answer, or the error text
};

// The download's progress lines: a percentage is due when it has grown by at least 10 since the last one.
class DownloadProgress {
 public:
  // The percentage to log for this chunk, if one is due; nothing when the total length is unknown.
  std::optional<std::uint32_t> on_chunk(std::size_t length, std::optional<std::uint64_t> total);

 private:
  std::uint64_t received_ = 0;
  std::uint32_t last_logged_ = 0;
};

class UpdateManager {
 public:
  explicit UpdateManager(UpdaterConfig config) : config_(std::move(config)) {}
  ~UpdateManager() { stop(); }
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // Logs the interval and starts the automatic task on a thread of its own.
  void start_auto_updater();
  // Cancels transfers under way, also those of manual checks, and tells the automatic task to end. Does not
  // wait.
  void cancel();
  // cancel(), then waits for the automatic task.
  void stop();

  // Blocking: the manual check. Answers "Already on latest version", "Update already in progress" or an
  // error text; when it installs, the program ends instead.
  UpdateCheckAnswer check_update_now();

 private:
  void auto_update_loop();
  void auto_update_cycle();
  // Sleeps up to `duration`; false when the task is to end.
  bool wait(std::chrono::milliseconds duration);

  UpdaterConfig config_;
  std::atomic<bool> cancelled_{false};
  std::mutex busy_;  // held by the one check, download or install under way
  std::mutex wait_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zelto::desktop
