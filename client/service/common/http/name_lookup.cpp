#include "client/service/common/http/name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include "client/service/common/format.h"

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
    if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
  }
  bool Running() { return gai_error(&request) == EAI_INPROGRESS; }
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
  std::array<gaicb*, 1> batch{&lookup->request};
  if (const int started = getaddrinfo_a(GAI_NOWAIT, batch.data(), 1, nullptr); started != 0) {
    return Errorf("resolve %s: %s", host, gai_strerror(started));
  }
  const std::array<const gaicb*, 1> waited{&lookup->request};
  while (lookup->Running()) {
    if (!still_wanted()) {
      Abandoned& abandoned = AbandonedLookups();
      std::lock_guard lock(abandoned.mutex);
      abandoned.lookups.push_back(std::move(lookup));
      return Errorf("look-up of %s given up", host);
    }
    const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kWaitSlice);
    const timespec timeout{0, static_cast<long>(slice.count())};
    gai_suspend(waited.data(), 1, &timeout);  // returns at the end, after the slice, or on a signal
  }
  if (const int failed = gai_error(&lookup->request); failed != 0) {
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
