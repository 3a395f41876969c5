/*
 * Drives updates for UpdateManager. The automatic task waits first_check, then runs a cycle every
 * interval until cancel() sets stopping_, while check_update_now runs the same check, download and
 * install steps on the caller's thread. Both paths build a new Updater each time, then try_lock
 * busy_, so a second attempt at the same time answers kBusy instead of waiting. cancelled_ is
 * handed to every Updater, so cancel() also reaches a transfer already under way. A successful
 * install ends the process, so any return from install is reported as a failure.
 */
#include "desktop/shell/updater/updater.h"

#include <pthread.h>

#include <limits>

#include "desktop/shell/host/callback_guard.h"
#include "desktop/shell/host/log.h"
#include "desktop/shell/updater/update_client.h"

namespace zelto::desktop {
namespace {

constexpr const char* kBusy = "Update already in progress";
// Guards pending_update; get_update_status copies the slot out under this lock.
std::mutex slot_mutex;
std::optional<UpdateInfo> pending_update;

void info(const std::string& message) {
  log_info(target::kUpdater, "[updater] " + message);
}
void error(const std::string& message) {
  log_error(target::kUpdater, "[updater] " + message);
}

}  // namespace

nlohmann::ordered_json to_json(const UpdateInfo& info) {
  nlohmann::ordered_json out;
  out["current_version"] = info.current_version;
  out["new_version"] = info.new_version;
  out["release_notes"] = info.release_notes ? nlohmann::ordered_json(*info.release_notes) : nullptr;
  return out;
}

std::optional<UpdateInfo> get_update_status() {
  std::lock_guard lock(slot_mutex);
  return pending_update;
}

// Adds each chunk to a running byte count and turns it into a whole percentage of the announced
// total, clamped to the uint32 range because a server may send more than it announced. Example:
// with a total of 1000 and chunks of 50 and 220, received_ is 270 and the percentage is 27. Since
// last_logged_ is 0 and 27 is at least 10, 27 is returned; the next line needs 37 or more.
std::optional<std::uint32_t> DownloadProgress::on_chunk(std::size_t length,
                                                        std::optional<std::uint64_t> total) {
  received_ += length;
  if (!total) return std::nullopt;
  const double percent = static_cast<double>(received_) / static_cast<double>(*total) * 100.0;
  std::uint32_t whole = 0;
  if (percent >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    whole = std::numeric_limits<std::uint32_t>::max();
  } else if (percent > 0) {  // also false for NaN (a total of 0 with nothing received)
    whole = static_cast<std::uint32_t>(percent);
  }
  // Both sides are widened to 64 bits so that last_logged_ + 10 cannot wrap when last_logged_ is
  // at the uint32 maximum.
  if (std::uint64_t{whole} < std::uint64_t{last_logged_} + 10) return std::nullopt;
  last_logged_ = whole;
  return whole;
}

void UpdateManager::start_auto_updater() {
  info("Starting auto-updater (check interval: " + std::to_string(config_.interval.count() / 1000) + "s)");
  // The thread captures `this`, so the manager must outlive it; the destructor's stop() joins it.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "auto-updater");
    run_guarded("auto-updater", [this] { auto_update_loop(); });
  });
}

void UpdateManager::cancel() {
  cancelled_ = true;
  {
    // stopping_ is changed under wait_mutex_, so a wait() that is between testing the predicate
    // and sleeping cannot miss the notify that follows.
    std::lock_guard lock(wait_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void UpdateManager::stop() {
  cancel();
  if (thread_.joinable()) thread_.join();
}

bool UpdateManager::wait(std::chrono::milliseconds duration) {
  std::unique_lock lock(wait_mutex_);
  // wait_for returns the predicate's value, so true means stopping_ was set and the result is
  // inverted. A time-out with stopping_ still false returns true, and the loop goes on.
  return !wake_.wait_for(lock, duration, [this] { return stopping_; });
}

void UpdateManager::auto_update_loop() {
  // If a stop arrives during the first delay, no check ever runs.
  if (!wait(config_.first_check)) return;
  do {
    auto_update_cycle();
  } while (wait(config_.interval));
}

void UpdateManager::auto_update_cycle() {
  info("Checking for updates...");
  // The Updater is created before the busy lock is tried, so bad settings are reported even while
  // another update holds busy_.
  auto updater = Updater::create(config_, cancelled_);
  if (auto* failure = std::get_if<std::string>(&updater)) return error("Failed to get updater: " + *failure);
  std::unique_lock busy(busy_, std::try_to_lock);
  if (!busy) return error(std::string("Failed to check for updates: ") + kBusy);
  const Updater& client = std::get<Updater>(updater);

  auto checked = client.check();
  if (auto* failure = std::get_if<std::string>(&checked))
    return error("Failed to check for updates: " + *failure);
  const auto& update = std::get<std::optional<Update>>(checked);
  if (!update) return info("No updates available (current version is latest)");
  info("Update available: " + update->current_version + " -> " + update->release.version);
  info("Downloading update...");

  DownloadProgress progress;
  auto package = client.download(
      *update,
      [&progress](std::size_t length, std::optional<std::uint64_t> total) {
        if (auto percent = progress.on_chunk(length, total))
          info("Download progress: " + std::to_string(*percent) + "%");
      },
      [] { info("Download completed"); });
  if (auto* failure = std::get_if<std::string>(&package))
    return error("Failed to download update: " + *failure);
  const auto& bytes = std::get<Package>(package);
  info("Downloaded " + std::to_string(bytes.bytes.size()) + " bytes, preparing installation...");
  // install returns only when it has failed, so whatever it returns is logged as an error.
  error("Failed to install update: " + client.install(*update, bytes));
}

UpdateCheckAnswer UpdateManager::check_update_now() {
  info("Manual update check triggered");
  auto updater = Updater::create(config_, cancelled_);
  if (auto* failure = std::get_if<std::string>(&updater)) return {false, *failure};
  std::unique_lock busy(busy_, std::try_to_lock);
  if (!busy) return {false, kBusy};
  const Updater& client = std::get<Updater>(updater);

  auto checked = client.check();
  if (auto* failure = std::get_if<std::string>(&checked)) {
    error("Update check failed: " + *failure);
    return {false, *failure};
  }
  const auto& update = std::get<std::optional<Update>>(checked);
  if (!update) {
    info("No updates available");
    return {true, "Already on latest version"};
  }
  info("Update available: " + update->current_version + " -> " + update->release.version +
       ", downloading...");
  // The manual path logs no download progress.
  auto package = client.download(*update, nullptr, nullptr);
  if (auto* failure = std::get_if<std::string>(&package)) return {false, *failure};
  info("Installing (preparing)...");
  // ok is false because a successful install ends the process and never comes back here.
  return {false, client.install(*update, std::get<Package>(package))};
}

}  // namespace zelto::desktop
