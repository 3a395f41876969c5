// A multipath connection on a small thread pool, with fake paths, a hand-moved clock and a record of the
// connection's callbacks.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/service/core/j6/multipath/multipath_conn.h"
#include "client/service/core/j6/testing/fake_path.h"

namespace zelto::j6::testing {

// Long enough for any wait in these tests to finish on a loaded machine; reaching it is a failure.
// Sanitized builds run the echo tests several times slower: 50 streams of 1 MiB took a minute under
// AddressSanitizer with a few tests running beside them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds kPatience{120};
#else
inline constexpr std::chrono::seconds kPatience{20};
#endif

// The callbacks of one connection as texts: "state normal->recovering", "shortage 0/1".
class CallbackLog {
 public:
  void Install(MultipathConn& conn);
  std::vector<std::string> All() const;
  std::vector<std::string> Starting(std::string_view prefix) const;
  // Waits until `text` has been reported `times` times.
  bool WaitFor(std::string_view text, int times = 1) const;

 private:
  void Add(std::string text);
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> seen_;
};

class MultipathFixture : public ::testing::Test {
 protected:
  MultipathFixture();
  ~MultipathFixture() override;

  // Uses the fixture's clock; `timings` as given.
  std::shared_ptr<MultipathConn> NewConn(std::vector<MultipathOption> options = {},
                                         const MultipathTimings& timings = {});
  std::shared_ptr<FakePath> NewPath(int n);

  // Runs `make()` (returning an awaitable) on the pool; the future gets its result. What `make` captures
  // lives until then: a buffer the awaitable uses belongs there, not in a temporary of `make`'s body.
  template <class MakeAwaitable>
  auto Start(MakeAwaitable make) {
    using T = typename decltype(make())::value_type;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        io_,
        [promise, make]() -> boost::asio::awaitable<void> {
          T value = co_await make();
          promise->set_value(std::move(value));
        },
        boost::asio::detached);
    return future;
  }
  std::future<common::Result<std::size_t>> StartWrite(std::shared_ptr<MultipathConn> conn, std::string text);
  std::future<common::Result<std::string>> StartRead(std::shared_ptr<MultipathConn> conn, std::size_t size);

  template <class T>
  static bool Finishes(std::future<T>& future) {
    return future.wait_for(kPatience) == std::future_status::ready;
  }
  // For checks that something keeps waiting: long enough that a wrong early finish shows.
  template <class T>
  static bool StillWaiting(std::future<T>& future) {
    return future.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
  }
  // Polls `condition` until it holds or the patience runs out.
  static bool Eventually(const std::function<bool()>& condition);

  boost::asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<MultipathConn>> conns_;
};

}  // namespace zelto::j6::testing
