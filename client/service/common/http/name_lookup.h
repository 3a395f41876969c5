// Name look-ups a request can give up on. getaddrinfo cannot be interrupted, and a resolver that does not
// answer holds it for the resolver file's time-outs and attempts (20 s and more); a request's limit or the
// service's stop must not wait for that. Each look-up is the plain blocking getaddrinfo on a worker of a
// small, bounded set that the process's owner keeps (NameLookups): the caller waits only while it still
// wants the answer, and a look-up it gave up on finishes on its worker, which frees its result. Nothing of
// a look-up lives on the caller's stack (glibc's getaddrinfo_a with gai_suspend leaves a wait entry on a
// returned stack frame when the look-up ends as the wait ends, and its helper thread then writes into it).
//
//   NameLookups lookups;                                       // the process's owner (main)
//   common::Installation<NameLookups> installed(lookups);
//   auto addresses = LookUpIPv4("example.org", [&] { return Clock::now() < deadline; });
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::common::http {

class NameLookups {
 public:
  static constexpr int kWorkers = 16;
  // Look-ups queued or on a worker (one given up on counts until its getaddrinfo returns); past it a
  // look-up fails at once.
  static constexpr int kMaxInFlight = 64;
  static constexpr std::chrono::milliseconds kLinger{5000};

  // Up to `workers` threads named "name-lookup", started as look-ups come; one idle for `linger` ends.
  explicit NameLookups(int workers = kWorkers, int max_in_flight = kMaxInFlight,
                       std::chrono::milliseconds linger = kLinger);
  // Stops, then joins the workers still inside getaddrinfo: it waits for them. An owner that must not wait
  // (the service's end) ends the process instead when Stop answers that some still run.
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // The IPv4 addresses of `host`, as the system's resolver configuration gives them. `still_wanted` is
  // asked before the look-up and at least every 100 ms while it runs; once it answers false the call
  // returns "look-up of <host> given up" at once.
  Result<std::vector<boost::asio::ip::address>> LookUpIPv4(const std::string& host,
                                                           const std::function<bool()>& still_wanted);

  // Refuses later look-ups, ends the waiting ones ("given up") and joins every worker that is not inside
  // getaddrinfo; answers how many still are (nothing can interrupt getaddrinfo safely: pthread_cancel there
  // leaves glibc's and the sanitizers' state behind).
  int Stop();
  // Look-ups queued or on a worker.
  int InFlight() const;

 private:
  struct Lookup;
  struct Worker {
    std::thread thread;
    std::shared_ptr<Lookup> current;  // the look-up inside its getaddrinfo
  };
  int InFlightLocked() const;
  void StartWorkerIfNeeded();  // with mu_ held
  void Work(int id);
  void ReapFinished();  // with mu_ held

  const int max_workers_;
  const int max_in_flight_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mu_;
  std::condition_variable queued_;
  std::deque<std::shared_ptr<Lookup>> queue_;
  std::map<int, Worker> workers_;
  std::vector<int> finished_;  // workers whose body returned, to be joined
  std::condition_variable callers_left_;
  int callers_ = 0;  // inside LookUpIPv4
  int next_id_ = 0;
  int live_ = 0;     // workers whose body has not returned
  int idle_ = 0;     // workers waiting for a look-up
  int running_ = 0;  // look-ups inside getaddrinfo
  bool stopping_ = false;
};

// The look-up of the installed NameLookups (the service's main and the test main install one); fails when
// none is installed.
Result<std::vector<boost::asio::ip::address>> LookUpIPv4(const std::string& host,
                                                         const std::function<bool()>& still_wanted);

}  // namespace zelto::common::http
