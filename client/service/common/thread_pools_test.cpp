#include "client/service/common/thread_pools.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <set>
#include <vector>

namespace zelto::common {
namespace {

using namespace std::chrono_literals;

std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

template <class Predicate>
bool Eventually(Predicate predicate) {
  for (int i = 0; i < 500 && !predicate(); ++i) std::this_thread::sleep_for(10ms);
  return predicate();
}

TEST(BlockingPoolTest, RunsAtMostItsBoundAtOnceAndEndsIdleThreads) {
  BlockingPool pool(3, 50ms, "blocking");
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      most = std::max(most.load(), ++running);
      std::unique_lock lock(mu);
      released_cv.wait(lock, [&] { return released; });
      --running;
      ++done;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == 3; }));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  released_cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return done.load() == 12; }));
  EXPECT_EQ(most.load(), 3);
  EXPECT_TRUE(Eventually([&] { return pool.LiveThreads() == 0; }));
  // A later job starts a thread again.
  std::promise<std::string> name;
  ASSERT_TRUE(pool.Post([&] { name.set_value(ThreadName()); }));
  EXPECT_EQ(name.get_future().get(), "blocking");
}

TEST(BlockingPoolTest, StopFinishesQueuedJobsAndRefusesNewOnes) {
  BlockingPool pool(1, 10s, "blocking");
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      std::this_thread::sleep_for(5ms);
      ++done;
    }));
  }
  pool.Stop();
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(pool.LiveThreads(), 0);
  EXPECT_FALSE(pool.Post([&] { ++done; }));
}

TEST(RunEachTest, EveryJobRunsOnceAcrossCallerAndPool) {
  BlockingPool pool(3, 5s, "each");
  std::vector<std::atomic<int>> runs(20);
  std::mutex mu;
  std::set<std::thread::id> threads;
  RunEach(pool, runs.size(), [&](std::size_t i) {
    ++runs[i];
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
  });
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
  EXPECT_LE(threads.size(), 4u);  // the caller and at most the pool's three
}

// A batch within a batch on a pool whose threads are all taken (or that is stopped) still finishes: the
// callers run what no pool thread takes.
TEST(RunEachTest, NestedBatchesFinishOnAFullOrStoppedPool) {
  for (const bool stopped : {false, true}) {
    BlockingPool pool(1, 5s, "each");
    if (stopped) pool.Stop();
    std::atomic<int> inner_runs{0};
    RunEach(pool, 3, [&](std::size_t) { RunEach(pool, 4, [&](std::size_t) { ++inner_runs; }); });
    EXPECT_EQ(inner_runs.load(), 12) << stopped;
  }
}

// A run ends on its stop signal; Stop waits for it, and nothing starts afterwards.
TEST(ExclusiveRunTest, StopSignalsTheRunInProgressAndWaitsForIt) {
  BlockingPool pool(2, 1s, "blocking");
  ExclusiveRun run(pool);
  std::promise<std::string> first;
  ASSERT_TRUE(run.Start([&](std::stop_token) { first.set_value(ThreadName()); }));
  EXPECT_EQ(first.get_future().get(), "blocking");
  std::promise<void> waiting;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(run.Start([&](std::stop_token stop) {
    waiting.set_value();
    std::mutex mu;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mu);
    never_notified.wait(lock, stop, [] { return false; });
    ended = true;
  }));
  waiting.get_future().wait();
  run.Stop();
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(run.Start([](std::stop_token) {}));
}

TEST(RunBlockingTest, ResumesOnTheNetworkPoolWithTheResultOrTheException) {
  NetworkPool network(1, "net");
  BlockingPool blocking(2, 1s, "blocking");
  auto run = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen{ThreadName()};
    seen.push_back(co_await RunBlocking(blocking, [] { return ThreadName(); }));
    seen.push_back(ThreadName());
    try {
      co_await RunBlocking(blocking, []() -> int { throw std::runtime_error("refused"); });
    } catch (const std::runtime_error& e) {
      seen.emplace_back(e.what());
    }
    blocking.Stop();
    try {
      co_await RunBlocking(blocking, [] {});
    } catch (const std::runtime_error& e) {
      seen.emplace_back(e.what());
    }
    co_return seen;
  };
  auto seen = boost::asio::co_spawn(network.executor(), run(), boost::asio::use_future).get();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"net-0", "blocking", "net-0", "refused", "blocking pool stopped"}));
}

TEST(PeriodicJobTest, RunsOnTheBlockingPoolUntilStopped) {
  NetworkPool network(1, "net");
  BlockingPool blocking(2, 1s, "blocking");
  std::atomic<int> runs{0};
  std::atomic<bool> on_blocking{true};
  PeriodicJob job(network.executor(), blocking, 5ms, [&] {
    on_blocking = on_blocking && ThreadName() == "blocking";
    ++runs;
  });
  job.Start();
  ASSERT_TRUE(Eventually([&] { return runs.load() >= 3; }));
  job.Stop();
  const int after_stop = runs.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), after_stop);
  EXPECT_TRUE(on_blocking.load());
}

TEST(SerialJobsTest, RunsJobsOneAtATimeInOrderOnTheBlockingPool) {
  BlockingPool blocking(4, 1s, "blocking");
  std::vector<int> order;  // written by one job at a time only
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> on_blocking{true};
  {
    SerialJobs jobs(blocking);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(jobs.Post([&, i] {
        overlapped = overlapped || ++running > 1;
        on_blocking = on_blocking && ThreadName() == "blocking";
        std::this_thread::sleep_for(1ms);
        order.push_back(i);
        --running;
      }));
    }
    jobs.Wait();
    EXPECT_EQ(order.size(), 20u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
  EXPECT_FALSE(overlapped.load());
  EXPECT_TRUE(on_blocking.load());
  blocking.Stop();
  SerialJobs late(blocking);
  EXPECT_FALSE(late.Post([] {})) << "a stopped pool takes no job";
}

}  // namespace
}  // namespace zelto::common
