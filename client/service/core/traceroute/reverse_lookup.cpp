/*
 * Lookup hands each reverse look-up to the blocking pool and waits on a condition variable it
 * shares with the pooled task. The task stores the name and lowers the running count under the
 * same mutex. Both the task and the caller hold the answer and the shared state through shared
 * pointers, so a task can outlive a caller that gave up. Wait, and so the destructor, blocks until
 * that count is zero.
 */
#include "client/service/core/traceroute/reverse_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

namespace zelto::traceroute {
namespace {

std::string NameOf(in_addr address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes getnameinfo fail instead of returning the numeric form, so an address
  // without a name yields "".
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return "";
  }
  std::string name = host;
  if (name.ends_with('.')) name.pop_back();
  return name;
}

}  // namespace

ReverseLookups::ReverseLookups(common::BlockingPool& pool, std::chrono::milliseconds wait, int max_running)
    : pool_(pool), wait_(wait), max_running_(max_running) {}

ReverseLookups::~ReverseLookups() {
  Wait();
}

std::string ReverseLookups::Lookup(in_addr address) {
  struct Answer {
    bool done = false;
    bool abandoned = false;  // the caller stopped waiting: a look-up not yet begun is skipped
    std::string name;
  };
  auto answer = std::make_shared<Answer>();
  std::unique_lock lock(shared_->mu);
  if (shared_->running >= max_running_) return "";
  ++shared_->running;
  const bool posted = pool_.Post([shared = shared_, answer, address] {
    bool skip = false;
    {
      std::lock_guard skip_lock(shared->mu);
      skip = answer->abandoned;
    }
    std::string name = skip ? "" : NameOf(address);
    std::lock_guard done_lock(shared->mu);
    answer->name = std::move(name);
    answer->done = true;
    --shared->running;
    shared->changed.notify_all();
  });
  if (!posted) {
    --shared_->running;
    return "";
  }
  // wait_for releases the mutex while waiting and retakes it, so marking abandoned happens under
  // the lock the task checks; a task already resolving still finishes and lowers running.
  if (!shared_->changed.wait_for(lock, wait_, [&] { return answer->done; })) {
    answer->abandoned = true;
    return "";
  }
  return answer->name;
}

void ReverseLookups::Wait() {
  std::unique_lock lock(shared_->mu);
  shared_->changed.wait(lock, [this] { return shared_->running == 0; });
}

}  // namespace zelto::traceroute
