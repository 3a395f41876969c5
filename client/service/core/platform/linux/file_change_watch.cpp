#include "client/service/core/platform/linux/file_change_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "client/service/common/thread_pools.h"
#include "client/service/core/platform/linux/errno_text.h"
#include "client/service/log/log.h"

namespace zelto::platform::linux_backend {
namespace {

constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM;
// The file's own inode: a write in place shows only here when the file is mounted over another one.
constexpr std::uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

struct FileChangeWatch::State {
  std::filesystem::path file;
  Listener listener;
  std::optional<Clock::time_point> call_at;  // asked for by the listener
  std::string thread_name;
  std::chrono::milliseconds settle;
  std::chrono::milliseconds longest_burst;
  Descriptor inotify;
  Descriptor stop;  // an eventfd written once by the destructor
  int folder_watch = -1;
  int file_watch = -1;
  std::thread thread;

  // (Re)watches the file's current inode; a file that is missing for now is watched through its folder only.
  void WatchFile() {
    const int watch = ::inotify_add_watch(inotify.get(), file.c_str(), kFileEvents);
    file_watch = watch >= 0 ? watch : -1;
  }

  // Reads what is queued; true when any of it concerns the file.
  bool DrainRelevant() {
    bool relevant = false;
    alignas(inotify_event) std::array<char, 8192> buffer;
    const std::string name = file.filename().string();
    for (;;) {
      const ssize_t n = ::read(inotify.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return relevant;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if (event->mask & IN_Q_OVERFLOW) relevant = true;
        if (event->wd == file_watch && file_watch >= 0) relevant = true;
        if (event->wd == folder_watch && event->len > 0 && name == event->name) relevant = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  // Waits for the inotify descriptor or the stop; answers false at the stop. A negative timeout waits on.
  bool Wait(int timeout_ms, bool* readable) {
    std::array<pollfd, 2> fds{{{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}}};
    for (;;) {
      const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      if (fds[1].revents != 0) return false;
      *readable = (fds[0].revents & POLLIN) != 0;
      return true;
    }
  }

  // The wait until the time the listener asked for, in whole milliseconds rounded up; -1 for none.
  int MillisecondsToCall() const {
    if (!call_at) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*call_at - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
  }

  void Call(const Wake& wake) { call_at = listener(wake); }

  void Run() {
    common::NameThisThread(thread_name);
    for (;;) {
      bool readable = false;
      if (!Wait(MillisecondsToCall(), &readable)) return;
      if (!readable) {
        if (call_at && Clock::now() >= *call_at) Call(Wake{.changed = false, .first_change = {}});
        continue;
      }
      const auto first_change = Clock::now();
      if (!DrainRelevant()) continue;
      // Let the writer finish: wait until the file has been quiet for the settle time, or for
      // the longest burst where it never is (a program rewriting it without pause).
      const auto burst_end = std::chrono::steady_clock::now() + longest_burst;
      for (;;) {
        if (!Wait(static_cast<int>(settle.count()), &readable)) return;
        if (!readable || std::chrono::steady_clock::now() >= burst_end) break;
        (void)DrainRelevant();
      }
      WatchFile();  // a replaced file is a new inode
      Call(Wake{.changed = true, .first_change = first_change});
    }
  }
};

common::Result<std::unique_ptr<FileChangeWatch>> FileChangeWatch::Start(
    std::filesystem::path file, Listener listener, std::string thread_name, std::chrono::milliseconds settle,
    std::chrono::milliseconds longest_burst) {
  auto state = std::make_unique<State>();
  state->file = std::move(file);
  state->listener = std::move(listener);
  state->thread_name = std::move(thread_name);
  state->settle = settle;
  state->longest_burst = longest_burst;
  state->inotify = Descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (state->inotify.get() < 0) return ErrnoError(errno);
  state->stop = Descriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (state->stop.get() < 0) return ErrnoError(errno);
  state->folder_watch = ::inotify_add_watch(state->inotify.get(), state->file.parent_path().c_str(),
                                            kFolderEvents | IN_ONLYDIR);
  if (state->folder_watch < 0) return ErrnoError(errno);
  state->WatchFile();
  State* running = state.get();
  running->thread = std::thread([running] { running->Run(); });
  return std::unique_ptr<FileChangeWatch>(new FileChangeWatch(std::move(state)));
}

FileChangeWatch::FileChangeWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

FileChangeWatch::~FileChangeWatch() {
  const std::uint64_t one = 1;
  if (::write(state_->stop.get(), &one, sizeof(one)) < 0) {
    log::Warn("[windows-dns] could not signal the %s thread: %s", state_->thread_name, std::strerror(errno));
  }
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace zelto::platform::linux_backend
