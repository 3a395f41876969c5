// Watches one file for rewrites by other programs, on a thread of its own: a write in place (the file's own
// inode) and a replacement or removal through its folder (rename-over, as most writers do). Each settled
// burst of changes calls the listener once, on the watch's thread; so does the time it last asked for.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/service/common/error.h"

namespace zelto::platform::linux_backend {

class FileChangeWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Why the listener is called: a settled burst of changes that began at `first_change`, or, when nothing
  // `changed`, the time it asked for.
  struct Wake {
    bool changed = false;
    Clock::time_point first_change{};
  };
  // Answers when to be called again should nothing change before then (none: at the next change only).
  using Listener = std::function<std::optional<Clock::time_point>(const Wake&)>;

  // Quiet time after the last change before the listener runs, so a writer's several writes count once.
  static constexpr std::chrono::milliseconds kSettle{300};
  // The longest burst awaited: a file rewritten without pause still calls the listener this often.
  static constexpr std::chrono::seconds kLongestBurst{3};

  // Starts watching; fails when inotify cannot watch the file's folder.
  static common::Result<std::unique_ptr<FileChangeWatch>> Start(
      std::filesystem::path file, Listener listener, std::string thread_name,
      std::chrono::milliseconds settle = kSettle, std::chrono::milliseconds longest_burst = kLongestBurst);
  ~FileChangeWatch();  // ends the thread and waits for it (a running listener included)
  FileChangeWatch(const FileChangeWatch&) = delete;
  FileChangeWatch& operator=(const FileChangeWatch&) = delete;

 private:
  struct State;
  explicit FileChangeWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zelto::platform::linux_backend
