/*
 * Admits a request through an atomic counter capped at threads plus queue length, then runs it on
 * the lane's blocking pool. The client is checked once a thread takes the request up.
 */
#include "client/service/core/control/http/worker_lane.h"

#include <chrono>

namespace zelto::control {

namespace {

// Idle threads of a lane end after this long, so an idle interface holds none.
constexpr auto kWorkerLinger = std::chrono::seconds(5);

}  // namespace

WorkerLane::WorkerLane(LaneLimits limits)
    : capacity_(static_cast<std::size_t>(limits.threads) + limits.max_queued),
      pool_(limits.threads, kWorkerLinger, std::move(limits.name)) {}

boost::asio::awaitable<LaneOutcome> WorkerLane::Run(common::ClientPresence client,
                                                    std::function<HTTPResponse()> serve) {
  std::size_t admitted = admitted_.load();
  do {
    // On failure the CAS reloads admitted, so two callers cannot both take the last slot; with 1
    // thread and 2 queued, the fourth caller is refused.
    if (admitted >= capacity_) co_return LaneOutcome{.refused = LaneRefusal::kBusy};
  } while (!admitted_.compare_exchange_weak(admitted, admitted + 1));
  struct Leaving {
    std::atomic<std::size_t>& admitted;
    // The guard releases the slot on every exit, including an exception from serve.
    ~Leaving() { admitted.fetch_sub(1); }
  } leaving{admitted_};

  co_return co_await common::RunBlocking(pool_, [&client, &serve]() -> LaneOutcome {
    if (client.Gone()) return {.refused = LaneRefusal::kClientGone};
    return {.response = serve()};
  });
}

}  // namespace zelto::control
