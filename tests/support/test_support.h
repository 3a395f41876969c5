// Small helpers for tests: temporary folders, environment overrides, whole-file reads and writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelto::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) an environment variable and restores the old value at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);
// What is at `path`: a link ("-> " and its target text), a file (its bytes), or "(none)".
std::string EntryState(const std::filesystem::path& path);

// How many file descriptors the process has open.
int OpenDescriptors();

// The process's threads (entries of /proc/self/task) and address space (VmSize of /proc/self/status).
struct Footprint {
  int threads = 0;
  long address_space_kib = 0;
};
Footprint ReadFootprint();

// The folder that holds the test helper scripts (tests/tools in the source tree).
std::filesystem::path ToolsDir();

}  // namespace zelto::testing
