// CPU time and resident memory of a process, read from /proc, for the benchmarks' CPU-per-byte and
// memory-per-connection figures.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace process_cpu_detail {

// CPU seconds (user + system) in the text of a /proc/.../stat file; 0 when it is empty.
inline double StatCPUSeconds(const std::string& text) {
  if (text.empty()) return 0;
  // Fields after the command name, which ends with the last ')': utime and stime are the 12th and 13th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace process_cpu_detail

// CPU seconds (user + system) the process `pid` has used so far; 0 once it is gone.
inline double ProcessCPUSeconds(pid_t pid) {
  return process_cpu_detail::StatCPUSeconds(
      process_cpu_detail::ReadAll("/proc/" + std::to_string(pid) + "/stat"));
}

// What the live threads of a process have used so far, summed by thread name: CPU seconds and context
// switches (voluntary and forced). Threads that already ended are not counted.
struct ThreadUse {
  double cpu_seconds = 0;
  double switches = 0;
};
inline std::map<std::string, ThreadUse> ThreadUseByName(pid_t pid) {
  std::map<std::string, ThreadUse> use;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = process_cpu_detail::ReadAll(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    ThreadUse& entry = use[name];
    entry.cpu_seconds +=
        process_cpu_detail::StatCPUSeconds(process_cpu_detail::ReadAll(task.path() / "stat"));
    std::istringstream status(process_cpu_detail::ReadAll(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos)
        entry.switches += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return use;
}

// The resident set of the process `pid` in KiB; -1 once it is gone.
inline long ResidentKiB(pid_t pid) {
  std::istringstream status(process_cpu_detail::ReadAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
