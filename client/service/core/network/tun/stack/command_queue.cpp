/*
 * Hands closures to the stack thread. Post appends under mu_ and writes the eventfd only when the
 * queue was empty, so one pending wake-up covers every command until Take empties the queue. The
 * thread must call ClearWakeUp before Take: in the other order, a Post between the two would have
 * its wake-up read away.
 */
#include "client/service/core/network/tun/stack/command_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

namespace zelto::tun {

CommandQueue::CommandQueue() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (event_fd_ < 0) throw std::runtime_error("eventfd for the stack thread");
}

CommandQueue::~CommandQueue() {
  ::close(event_fd_);
}

bool CommandQueue::Post(Command command) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    wake = queued_.empty();
    queued_.push_back(std::move(command));
  }
  if (wake) {
    const std::uint64_t one = 1;
    (void)!::write(event_fd_, &one, sizeof one);
  }
  return true;
}

void CommandQueue::ClearWakeUp() {
  std::uint64_t count = 0;
  (void)!::read(event_fd_, &count, sizeof count);
}

std::vector<CommandQueue::Command> CommandQueue::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(queued_, {});
}

void CommandQueue::Close() {
  // The dropped commands are destroyed when the function returns, after mu_ is released, so a
  // destructor that posts cannot lock the mutex twice.
  std::vector<Command> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queued_);
  }
  // Written even with nothing queued, so the stack thread wakes and sees the queue closed.
  const std::uint64_t one = 1;
  (void)!::write(event_fd_, &one, sizeof one);
}

}  // namespace zelto::tun
