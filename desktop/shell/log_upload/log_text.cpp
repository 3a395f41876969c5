#include "desktop/shell/log_upload/log_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "desktop/shell/host/utf8_text.h"

namespace zelto::desktop {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

// An open descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Never blocks on a FIFO or device planted at a log path: opened without waiting, then refused unless it is
// a regular file.
int open_regular(const std::filesystem::path& path, std::uint64_t& size, int& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return -1;
  }
  size = static_cast<std::uint64_t>(info.st_size);
  return fd;
}

// Splits a byte stream into lines and hands each on with invalid UTF-8 replaced.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view, bool)>;
  explicit LineSplitter(const Sink& sink) : sink_(sink) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t newline = bytes.find('\n');
      if (newline == std::string_view::npos) {
        pending_.append(bytes);
        return;
      }
      pending_.append(bytes.substr(0, newline));
      emit(true);
      bytes.remove_prefix(newline + 1);
    }
  }
  void end() {
    if (!pending_.empty()) emit(false);
  }

 private:
  void emit(bool newline) {
    sink_(to_valid_utf8(pending_), newline);
    pending_.clear();
  }
  const Sink& sink_;
  std::string pending_;
};

void feed_file(const LogFile& file, LineSplitter& splitter) {
  std::uint64_t size = 0;
  int error = 0;
  Fd fd(open_regular(file.path, size, error));
  if (fd.get() < 0) return;
  std::string block(kReadBlock, '\0');
  std::uint64_t left = file.size;
  while (left > 0) {
    const ssize_t got = ::read(fd.get(), block.data(), std::min<std::uint64_t>(left, block.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    splitter.feed(std::string_view(block.data(), static_cast<std::size_t>(got)));
    left -= static_cast<std::uint64_t>(got);
  }
}

}  // namespace

std::variant<LogFile, std::string> open_log_file(const std::filesystem::path& path) {
  std::uint64_t size = 0;
  int error = 0;
  Fd fd(open_regular(path, size, error));
  if (fd.get() < 0)
    return "Failed to read file " + path.string() + ": " + std::generic_category().message(error);
  return LogFile{path, size};
}

void LogText::append(std::string text) {
  size_ += text.size();
  if (!text.empty()) pieces_.emplace_back(std::move(text));
}

void LogText::append(LogFile file) {
  size_ += file.size;
  if (file.size > 0) pieces_.emplace_back(std::move(file));
}

void LogText::for_each_line(const std::function<void(std::string_view, bool)>& line) const {
  LineSplitter splitter(line);
  for (const auto& piece : pieces_) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      splitter.feed(*text);
    } else {
      feed_file(std::get<LogFile>(piece), splitter);
    }
  }
  splitter.end();
}

}  // namespace zelto::desktop
