// One service per data folder. `run` takes an exclusive lock on "service.lock" in the data folder before it
// touches anything, the machine's network above all: a second instance would otherwise put back the
// resolver file and filters "left by a previous run" under a service that is still connected. The lock
// goes with the process (exit, crash or kill alike), so a restart by the service manager finds it free.
// The file holds the holder's pid, for the refusal's message.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "client/service/common/error.h"

namespace zelto::cmd {

class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  friend common::Result<InstanceLock> AcquireInstanceLock(const std::filesystem::path& file);
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// Takes the lock on `file` (its folder is created when missing) and writes this process's pid into it.
// Held by another process: "another zelto-service is running (pid N)" (N "unknown" while the holder has not
// written it yet); any other failure: "take the instance lock <file>: <reason>".
common::Result<InstanceLock> AcquireInstanceLock(const std::filesystem::path& file);

// "<data folder>/service.lock".
std::filesystem::path InstanceLockPath();

}  // namespace zelto::cmd
