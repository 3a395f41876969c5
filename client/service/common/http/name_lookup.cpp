#include "client/service/common/http/name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include "client/service/common/format.h"

#if defined(__SANITIZE_THREAD__)
#include <pthread.h>

#include <condition_variable>
#include <thread>
#endif

namespace zelto::common::http {
namespace {

constexpr std::chrono::milliseconds kWaitSlice{100};

// One look-up handed to glibc: the request block and what it points at stay put until glibc is done.
struct PendingLookup {
  std::string host;
  addrinfo hints{};
  gaicb request{};

  explicit PendingLookup(std::string name) : host(std::move(name)) {
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    request.ar_name = host.c_str();
    request.ar_request = &hints;
  }
  ~PendingLookup() {
#if defined(__SANITIZE_THREAD__)
    if (thread.joinable()) thread.join();
#endif
    if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
  }
  bool Running() {
    return Error() == EAI_INPROGRESS;
  }

#if !defined(__SANITIZE_THREAD__)
  // 0, or why the look-up did not start.
  int Start() {
    std::array<gaicb*, 1> batch{&request};
    return getaddrinfo_a(GAI_NOWAIT, batch.data(), 1, nullptr);
  }
  // EAI_INPROGRESS while it runs, then 0 or why it failed.
  int Error() {
    return gai_error(&request);
  }
  // Returns at the end, after `slice`, or on a signal.
  void Wait(std::chrono::milliseconds slice) {
    const std::array<const gaicb*, 1> waited{&request};
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(slice);
    const timespec timeout{0, static_cast<long>(nanoseconds.count())};
    gai_suspend(waited.data(), 1, &timeout);
  }
#else
  // ThreadSanitizer cannot run getaddrinfo_a: glibc starts its helper thread inside libc, past the
  // sanitizer's pthread_create interceptor, and that thread's first allocation crashes. Under it the look-up
  // makes the helper's own getaddrinfo call on a thread of ours.
  std::mutex mu;
  std::condition_variable ended;
  int error = EAI_INPROGRESS;
  std::thread thread;

  int Start() {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "name-lookup");
      addrinfo* result = nullptr;
      const int failed = getaddrinfo(request.ar_name, nullptr, &hints, &result);
      std::lock_guard lock(mu);
      request.ar_result = result;
      error = failed;
      ended.notify_all();
    });
    return 0;
  }
  int Error() {
    std::lock_guard lock(mu);
    return error;
  }
  void Wait(std::chrono::milliseconds slice) {
    std::unique_lock lock(mu);
    ended.wait_for(lock, slice, [this] { return error != EAI_INPROGRESS; });
  }
#endif
};

// Look-ups given up on while glibc still works on them. Never destroyed: glibc may still write into them
// while the process ends.
struct Abandoned {
  std::mutex mutex;
  std::vector<std::unique_ptr<PendingLookup>> lookups;
};
Abandoned& AbandonedLookups() {
  static auto* const abandoned = new Abandoned();
  return *abandoned;
}

void FreeFinished() {
  Abandoned& abandoned = AbandonedLookups();
  std::lock_guard lock(abandoned.mutex);
  std::erase_if(abandoned.lookups,
                [](const std::unique_ptr<PendingLookup>& lookup) { return !lookup->Running(); });
}

}  // namespace

Result<std::vector<boost::asio::ip::address>> LookUpIPv4(const std::string& host,
                                                         const std::function<bool()>& still_wanted) {
  FreeFinished();
  auto lookup = std::make_unique<PendingLookup>(host);
  if (const int started = lookup->Start(); started != 0) {
    return Errorf("resolve %s: %s", host, gai_strerror(started));
  }
  while (lookup->Running()) {
    if (!still_wanted()) {
      Abandoned& abandoned = AbandonedLookups();
      std::lock_guard lock(abandoned.mutex);
      abandoned.lookups.push_back(std::move(lookup));
      return Errorf("look-up of %s given up", host);
    }
    lookup->Wait(kWaitSlice);
  }
  if (const int failed = lookup->Error(); failed != 0) {
    return Errorf("resolve %s: %s", host, gai_strerror(failed));
  }
  std::vector<boost::asio::ip::address> addresses;
  for (const addrinfo* entry = lookup->request.ar_result; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    addresses.emplace_back(boost::asio::ip::address_v4(ntohl(ipv4->sin_addr.s_addr)));
  }
  if (addresses.empty()) return Errorf("resolve %s: no addresses found", host);
  return addresses;
}

}  // namespace zelto::common::http
