#include "client/service/core/debug/thread_list.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace zelto::debug {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> ReadSmallFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The state letter follows the name in stat, and the name (in parentheses) may itself hold ") ".
char StateFromStat(const std::string& stat) {
  const auto name_end = stat.rfind(") ");
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

}  // namespace

std::vector<ThreadInfo> ListThreads() {
  std::vector<ThreadInfo> threads;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    const std::string id_text = entry.path().filename().string();
    ThreadInfo thread;
    if (std::from_chars(id_text.data(), id_text.data() + id_text.size(), thread.id).ec != std::errc())
      continue;
    const auto name = ReadSmallFile(entry.path() / "comm");
    const auto stat = ReadSmallFile(entry.path() / "stat");
    if (!name || !stat) continue;
    thread.name = name->substr(0, name->find('\n'));
    thread.state = StateFromStat(*stat);
    threads.push_back(std::move(thread));
  }
  std::ranges::sort(threads, {}, &ThreadInfo::id);
  return threads;
}

}  // namespace zelto::debug
