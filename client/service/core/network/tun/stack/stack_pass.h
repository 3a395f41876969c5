// Who runs the stack's next pass. The stack thread sleeps in poll whenever the adapter and its command
// queue are quiet; a connection with a light command (a small write, a small acknowledgement) then runs
// the pass itself on its own thread instead of waking the stack thread for it: one thread wake-up less
// on every request and answer of an interactive connection, each tens of microseconds on a virtual
// machine. Bulk traffic keeps going through the stack thread, so its lwIP work stays off the network
// thread.
//
//   if (!context.RunInPlace([&] { conn->RunCommands(); })) context.commands.Post(...);  // stack_context.h
//
// A borrowed pass can only wait for the core lock behind lwIP's timer thread, or behind a stack-thread
// pass that began in the instant between the borrow and the lock: both short.
#pragma once

#include <atomic>

#include "client/service/core/network/tun/stack/lwip.h"

namespace zelto::tun {

// lwIP's core lock for one scope.
class CoreLock {
 public:
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

class StackPass {
 public:
  // Stack thread: before it sleeps in poll, and as it wakes.
  void Sleeping() { state_.store(kSleeping, std::memory_order_release); }
  void Woke() { state_.store(kRunning, std::memory_order_release); }
  // Stack thread, at its end: no pass is borrowed from here on.
  void Stopped() { state_.store(kStopped, std::memory_order_release); }

  // Any other thread: true when the stack thread sleeps, and the caller's until GiveBack; false when it
  // is busy, gone or lent already (also to the caller itself, whose pass then must not nest).
  bool Borrow() {
    State sleeping = kSleeping;
    return state_.compare_exchange_strong(sleeping, kBorrowed, std::memory_order_acq_rel);
  }
  // Whether another thread has the pass now: it gives it back in a moment.
  bool Lent() const { return state_.load(std::memory_order_acquire) == kBorrowed; }
  // Back to sleeping, unless the stack thread woke (or stopped) meanwhile.
  void GiveBack() {
    State borrowed = kBorrowed;
    state_.compare_exchange_strong(borrowed, kSleeping, std::memory_order_acq_rel);
  }

 private:
  enum State { kRunning, kSleeping, kBorrowed, kStopped };
  std::atomic<State> state_{kRunning};
};

}  // namespace zelto::tun
