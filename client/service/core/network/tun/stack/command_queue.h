// Work for the stack thread: operations that must run under lwIP's core lock, posted from any thread
// (mostly coroutines on the io_context, which must never wait for that lock themselves). The thread
// wakes on the queue's eventfd.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace zelto::tun {

class CommandQueue {
 public:
  using Command = std::function<void()>;
  CommandQueue();
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // False (and the command dropped) once the queue is closed.
  bool Post(Command command);
  // Every queued command, oldest first.
  std::vector<Command> Take();
  // Clears the wake-up once the eventfd has signalled; the commands are taken apart from it.
  void ClearWakeUp();
  // Refuses later posts and drops those still queued.
  void Close();
  int EventFd() const { return event_fd_; }

 private:
  int event_fd_;
  std::mutex mu_;
  std::vector<Command> queued_;
  bool closed_ = false;
};

}  // namespace zelto::tun
