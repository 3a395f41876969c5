// Watches one file for rewrites by other programs, on a thread of its own: a write in place (the file's own
// inode) and a replacement or removal through its folder (rename-over, as most writers do). Each settled
// burst of changes calls `on_change` once, on the watch's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "client/service/common/error.h"

namespace zelto::platform::linux_backend {

class FileChangeWatch {
 public:
  // Quiet time after the last change before `on_change` runs, so a writer's several writes count once.
  static constexpr std::chrono::milliseconds kSettle{300};
  // The longest burst awaited: a file rewritten without pause still calls `on_change` this often.
  static constexpr std::chrono::seconds kLongestBurst{3};

  // Starts watching; fails when inotify cannot watch the file's folder.
  static common::Result<std::unique_ptr<FileChangeWatch>> Start(
      std::filesystem::path file, std::function<void()> on_change, std::string thread_name,
      std::chrono::milliseconds settle = kSettle, std::chrono::milliseconds longest_burst = kLongestBurst);
  ~FileChangeWatch();  // ends the thread and waits for it (a running `on_change` included)
  FileChangeWatch(const FileChangeWatch&) = delete;
  FileChangeWatch& operator=(const FileChangeWatch&) = delete;

 private:
  struct State;
  explicit FileChangeWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zelto::platform::linux_backend
