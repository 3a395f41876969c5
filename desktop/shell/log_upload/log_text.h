// A collected log text: pieces of literal text and of files, handed on line by line when it is stored, so a
// large log is never held whole. Files are read as UTF-8 with invalid bytes replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelto::desktop {

// A file found readable at collection, with its size then. Only that many bytes are read later: a log that
// grows meanwhile is cut where it stood.
struct LogFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// Opens a regular file for reading and takes its size; the error text is "Failed to read file <path>:
// <reason>".
std::variant<LogFile, std::string> open_log_file(const std::filesystem::path& path);

class LogText {
 public:
  LogText() = default;
  explicit LogText(std::string text) { append(std::move(text)); }

  void append(std::string text);
  void append(LogFile file);

  bool empty() const { return size_ == 0; }
  // Length in bytes as collected.
  std::uint64_t size() const { return size_; }

  // Calls `line` with every line of the whole text in order, without its line feed; `ends_with_newline`
  // tells whether one followed. A file that can no longer be read adds nothing.
  void for_each_line(const std::function<void(std::string_view line, bool ends_with_newline)>& line) const;

 private:
  std::vector<std::variant<std::string, LogFile>> pieces_;
  std::uint64_t size_ = 0;
};

}  // namespace zelto::desktop
