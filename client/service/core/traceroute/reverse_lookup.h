// The names of hop addresses, asked of the system resolver on a blocking pool. A caller waits a short while
// for a name; a look-up still running then finishes on the pool, and at most a few run at once: past that a
// hop goes unnamed rather than pile up more.
//
//   ReverseLookups names(blocking, std::chrono::milliseconds(500));
//   std::string name = names.Lookup(address);   // "" when no name came in time
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "client/service/common/thread_pools.h"

namespace zelto::traceroute {

class ReverseLookups {
 public:
  ReverseLookups(common::BlockingPool& pool, std::chrono::milliseconds wait, int max_running = 2);
  ~ReverseLookups();  // Wait
  ReverseLookups(const ReverseLookups&) = delete;
  ReverseLookups& operator=(const ReverseLookups&) = delete;

  // The name of `address` (without the root's dot), or "" when it has none, the resolver did not answer
  // within the wait, or too many look-ups are still running.
  std::string Lookup(in_addr address);
  // Waits until no look-up runs or waits in the pool's queue.
  void Wait();

 private:
  // What a look-up and its caller share; the look-up may outlive the caller's wait.
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    int running = 0;  // look-ups posted and not finished
  };

  common::BlockingPool& pool_;
  const std::chrono::milliseconds wait_;
  const int max_running_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace zelto::traceroute
