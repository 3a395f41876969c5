/*
 * Runs blocking getaddrinfo calls on a bounded pool of worker threads while callers wait in slices
 * and can walk away. A caller queues a shared Lookup, starts a worker when the idle ones cannot
 * cover the queue, and waits on the Lookup's condition variable, asking still_wanted between 100
 * ms waits. A worker takes the queue's front, resolves without the lock and marks it done. The
 * queue, the worker map and every counter are guarded by mu_. Stop wakes everyone and joins the
 * workers not inside getaddrinfo, and an ending worker joins those that ended before it through
 * finished_.
 */
#include "client/service/common/http/name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>

#include "client/service/common/format.h"
#include "client/service/common/owned.h"

namespace zelto::common::http {
namespace {

constexpr std::chrono::milliseconds kWaitSlice{100};

struct Answer {
  int error = 0;  // getaddrinfo's
  std::vector<boost::asio::ip::address> addresses;
};

// Blocks for as long as the resolver configuration makes it; the result is copied out and freed here.
Answer ResolveIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  Answer answer;
  answer.error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    // ntohl turns the network-order address into the host-order integer that address_v4 takes.
    answer.addresses.emplace_back(boost::asio::ip::address_v4(ntohl(ipv4->sin_addr.s_addr)));
  }
  if (found != nullptr) freeaddrinfo(found);
  return answer;
}

Error GivenUp(const std::string& host) {
  return Errorf("look-up of %s given up", host);
}

}  // namespace

// Shared by the caller and the worker: whichever lets go last frees it.
struct NameLookups::Lookup {
  explicit Lookup(std::string name) : host(std::move(name)) {}
  const std::string host;
  std::condition_variable answered;
  bool done = false;
  Answer answer;
};

NameLookups::NameLookups(int workers, int max_in_flight, std::chrono::milliseconds linger)
    : max_workers_(workers), max_in_flight_(max_in_flight), linger_(linger) {}

NameLookups::~NameLookups() {
  Stop();
  std::map<int, Worker> workers;
  {
    std::unique_lock lock(mu_);
    // Callers still inside LookUpIPv4 use mu_ and the queue, so those must outlive them. The
    // workers are joined only after the lock is dropped, because each needs mu_ to finish.
    callers_left_.wait(lock, [this] { return callers_ == 0; });
    workers.swap(workers_);
  }
  for (auto& [id, worker] : workers) worker.thread.join();
}

int NameLookups::InFlightLocked() const {
  // A look-up given up on while it is on a worker still counts in running_ until its getaddrinfo
  // returns.
  return static_cast<int>(queue_.size()) + running_;
}

int NameLookups::InFlight() const {
  std::lock_guard lock(mu_);
  return InFlightLocked();
}

void NameLookups::StartWorkerIfNeeded() {
  // With two queued and one idle, one more thread starts unless max_workers_ are already live;
  // with one queued and one idle, the idle worker takes it.
  if (static_cast<int>(queue_.size()) <= idle_ || live_ >= max_workers_) return;
  const int id = next_id_++;
  ++live_;
  workers_[id].thread = std::thread([this, id] { Work(id); });
}

Result<std::vector<boost::asio::ip::address>> NameLookups::LookUpIPv4(
    const std::string& host, const std::function<bool()>& still_wanted) {
  // Asked before any lock is taken, so a caller already past its limit queues nothing.
  if (!still_wanted()) return GivenUp(host);
  auto lookup = std::make_shared<Lookup>(host);
  std::unique_lock lock(mu_);
  if (stopping_) return Errorf("look-up of %s given up: name look-ups have ended", host);
  // Joins workers that ended since the last call, so ended threads do not pile up.
  ReapFinished();
  // With a bound of 4, two running and two queued, a fifth call fails at once.
  if (InFlightLocked() >= max_in_flight_) {
    return Errorf("look-up of %s refused: %d look-ups are already in flight", host, max_in_flight_);
  }
  // Counted so the destructor waits until this caller is out.
  ++callers_;
  queue_.push_back(lookup);
  StartWorkerIfNeeded();
  queued_.notify_one();
  bool wanted = true;
  while (!lookup->done && wanted && !stopping_) {
    lookup->answered.wait_for(lock, kWaitSlice, [&] { return lookup->done || stopping_; });
    if (lookup->done || stopping_) break;
    // still_wanted runs without mu_, so a slow callback never holds up workers or other callers.
    lock.unlock();
    wanted = still_wanted();
    lock.lock();
  }
  // A look-up nobody wants any more leaves the queue; one on a worker ends there and is freed by it.
  if (!lookup->done) std::erase(queue_, lookup);
  if (--callers_ == 0) callers_left_.notify_all();
  if (!lookup->done) {
    if (!wanted) return GivenUp(host);
    return Errorf("look-up of %s given up: name look-ups have ended", host);
  }
  // done was set under mu_ after the answer was written, and nothing writes the answer afterwards,
  // so it is read without the lock.
  lock.unlock();
  if (const int failed = lookup->answer.error; failed != 0) {
    return Errorf("resolve %s: %s", host, gai_strerror(failed));
  }
  if (lookup->answer.addresses.empty()) return Errorf("resolve %s: no addresses found", host);
  return std::move(lookup->answer.addresses);
}

void NameLookups::Work(int id) {
  pthread_setname_np(pthread_self(), "name-lookup");
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      // With the predicate, false means linger_ passed with no work and no stop, and the worker
      // ends.
      const bool woken = queued_.wait_for(lock, linger_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // nothing to do for a while
      continue;
    }
    std::shared_ptr<Lookup> lookup = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    // Recorded so Stop can wake this look-up's caller and leave this busy thread unjoined.
    if (auto worker = workers_.find(id); worker != workers_.end()) worker->second.current = lookup;
    lock.unlock();
    // Without the lock, so other callers and workers go on while this one blocks.
    Answer answer = ResolveIPv4(lookup->host);
    lock.lock();
    --running_;
    if (auto worker = workers_.find(id); worker != workers_.end()) worker->second.current.reset();
    lookup->answer = std::move(answer);
    lookup->done = true;
    lookup->answered.notify_all();
  }
  --live_;
  // An ended thread keeps its stack until joined, so each leaver joins those that left before it.
  ReapFinished();
  // A thread cannot join itself, so its id waits for the next leaver, a LookUpIPv4 call or the
  // destructor.
  finished_.push_back(id);
}

void NameLookups::ReapFinished() {
  for (const int id : finished_) {
    auto worker = workers_.find(id);
    if (worker == workers_.end()) continue;
    worker->second.thread.join();  // its body has returned: only the thread's exit is left
    workers_.erase(worker);
  }
  finished_.clear();
}

int NameLookups::Stop() {
  std::vector<std::thread> leaving;
  int still_running = 0;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Every caller wakes: a queued look-up's leaves the queue, a running one's leaves its look-up to the
    // worker.
    for (const auto& lookup : queue_) lookup->answered.notify_all();
    // Workers without a look-up are idle or ending, so they leave the map and are joined after the
    // lock is released, once queued_ wakes them. Those inside getaddrinfo stay in the map for the
    // destructor.
    for (auto worker = workers_.begin(); worker != workers_.end();) {
      if (worker->second.current != nullptr) {
        worker->second.current->answered.notify_all();
        ++worker;
        continue;
      }
      leaving.push_back(std::move(worker->second.thread));
      worker = workers_.erase(worker);
    }
    queue_.clear();
    finished_.clear();
    // Queued look-ups were dropped, so this counts only those still inside getaddrinfo.
    still_running = running_;
  }
  queued_.notify_all();
  for (std::thread& thread : leaving) thread.join();
  return still_running;
}

Result<std::vector<boost::asio::ip::address>> LookUpIPv4(const std::string& host,
                                                         const std::function<bool()>& still_wanted) {
  NameLookups* const lookups = Owned<NameLookups>::Find();
  // Without an installed NameLookups the call fails; nothing falls back to calling getaddrinfo
  // directly.
  if (lookups == nullptr) return Errorf("look-up of %s: no name look-ups in this process", host);
  return lookups->LookUpIPv4(host, still_wanted);
}

}  // namespace zelto::common::http
