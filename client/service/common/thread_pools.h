// The service's shared threads. One network pool (an io_context on a few threads) carries sockets, timers and
// coroutines; one bounded blocking pool runs the calls that block (outbound HTTP, file I/O, slow control
// actions) so they never hold up the network pool. Both name their threads and join them on Stop.
//
//   NetworkPool network(2, "net");
//   BlockingPool blocking(8, std::chrono::seconds(5), "blocking");
//   co_spawn(network.executor(), ..., detached);
//   HTTPResponse answer = co_await RunBlocking(blocking, [&] { return SlowHandler(); });
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace zelto::common {

// Names the calling thread as `top -H` and debuggers show it; Linux keeps the first 15 characters.
void NameThisThread(const std::string& name);

class NetworkPool {
 public:
  // Starts `threads` threads named "<name>-<i>" running one io_context.
  NetworkPool(int threads, std::string name);
  ~NetworkPool();  // Stop
  NetworkPool(const NetworkPool&) = delete;
  NetworkPool& operator=(const NetworkPool&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Ends the loop and joins its threads; work still queued is not run. Never from a pool thread.
  void Stop();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

class BlockingPool {
 public:
  // Runs at most `max_threads` jobs at once, each on a thread named `name`; later jobs queue. A thread that
  // found no job for `linger` ends, so an idle pool holds no thread.
  BlockingPool(int max_threads, std::chrono::milliseconds linger, std::string name);
  ~BlockingPool();  // Stop
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; false (and the job dropped) once the pool is stopping.
  bool Post(std::function<void()> job);
  // Refuses new jobs, lets queued ones finish and joins every thread. Never from a pool thread.
  void Stop();
  // Threads that are running or waiting for a job.
  int LiveThreads() const;

 private:
  void Work(int id);
  void ReapFinished();  // with mu_ held

  const int max_threads_;
  const std::chrono::milliseconds linger_;
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable job_posted_;
  std::deque<std::function<void()>> jobs_;
  std::map<int, std::thread> threads_;
  std::vector<int> finished_;  // threads whose body returned, to be joined
  int next_id_ = 0;
  int live_ = 0;
  int idle_ = 0;
  bool stopping_ = false;
};

// Runs `job` on a blocking pool every `period` until Stop; a run never overlaps the one before.
class PeriodicJob {
 public:
  PeriodicJob(boost::asio::any_io_executor network, BlockingPool& blocking, std::chrono::milliseconds period,
              std::function<void()> job);
  ~PeriodicJob();  // Stop
  PeriodicJob(const PeriodicJob&) = delete;
  PeriodicJob& operator=(const PeriodicJob&) = delete;

  void Start();
  // Cancels the next run and waits for one in progress. Never from the job itself.
  void Stop();

 private:
  void Arm();  // with mu_ held

  BlockingPool& blocking_;
  const std::chrono::milliseconds period_;
  const std::function<void()> job_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::unique_ptr<boost::asio::steady_timer> timer_;  // touched under mu_
  int pending_ = 0;                                   // armed waits and runs not finished
  bool stopped_ = true;
};

// Runs posted jobs one after another, in the order posted, on a blocking pool: a serial queue without a
// thread of its own.
class SerialJobs {
 public:
  explicit SerialJobs(BlockingPool& pool) : pool_(pool) {}
  ~SerialJobs();  // Wait
  SerialJobs(const SerialJobs&) = delete;
  SerialJobs& operator=(const SerialJobs&) = delete;

  // Queues `job`; false (and the job dropped) once the pool is stopping.
  bool Post(std::function<void()> job);
  // Waits until every queued job has run. Never from a job.
  void Wait();

 private:
  void RunQueued();

  BlockingPool& pool_;
  std::mutex mu_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;  // a pool job works through the queue
};

// One run at a time of a module's background work (a speed test, a route diagnosis) on a blocking pool, each
// run given a stop signal. Start waits for the run before to return (its owner has already seen it report
// its end, so that is brief) and posts the next; Stop signals the run in progress and waits for it.
class ExclusiveRun {
 public:
  explicit ExclusiveRun(BlockingPool& pool) : pool_(pool) {}
  ~ExclusiveRun();  // Stop
  ExclusiveRun(const ExclusiveRun&) = delete;
  ExclusiveRun& operator=(const ExclusiveRun&) = delete;

  // Posts `body`; false (and `body` dropped) once stopped or when the pool refuses it. Never from a run.
  bool Start(std::function<void(std::stop_token)> body);
  // Signals the run in progress, waits for it to return and refuses later starts. Never from a run.
  void Stop();

 private:
  BlockingPool& pool_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::stop_source stop_;
  bool running_ = false;
  bool stopped_ = false;
};

// Runs job(0) to job(count - 1), as many at once as `pool` has free threads besides the calling one, and
// returns once every one has run. The caller runs each job no pool thread has taken yet, so a batch started
// on `pool` itself (a batch within a batch) finishes even when the pool is full or stopped. Jobs must not
// throw.
void RunEach(BlockingPool& pool, std::size_t count, const std::function<void(std::size_t)>& job);

// Runs `call` on `pool` and resumes the awaiting coroutine on its own executor with what `call` returned or
// threw. A stopped pool throws std::runtime_error.
template <class Call>
boost::asio::awaitable<std::invoke_result_t<Call>> RunBlocking(BlockingPool& pool, Call call) {
  using Result = std::invoke_result_t<Call>;
  using Value = std::conditional_t<std::is_void_v<Result>, bool, Result>;
  auto initiate = [&pool, &call](auto handler) {
    using Handler = decltype(handler);
    struct State {
      Handler handler;
      boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
      Call call;
    };
    auto executor = boost::asio::get_associated_executor(handler);
    auto state = std::make_shared<State>(
        State{std::move(handler), boost::asio::make_work_guard(executor), std::move(call)});
    // The failure moves on whole: the pool thread keeps no reference to it, so the exception ends on the
    // thread that reads it (its reference count lives in the uninstrumented C++ runtime, where
    // ThreadSanitizer would not see a release on the pool thread follow that read).
    auto finish = [state](std::exception_ptr failure, std::optional<Value> value) {
      auto resume = state->work.get_executor();
      boost::asio::dispatch(resume,
                            [state, failure = std::move(failure), value = std::move(value)]() mutable {
                              std::move(state->handler)(failure, std::move(value));
                            });
    };
    const bool posted = pool.Post([state, finish] {
      std::optional<Value> value;
      std::exception_ptr failure;
      try {
        if constexpr (std::is_void_v<Result>) {
          state->call();
          value = true;
        } else {
          value.emplace(state->call());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      finish(std::move(failure), std::move(value));
    });
    if (!posted) finish(std::make_exception_ptr(std::runtime_error("blocking pool stopped")), std::nullopt);
  };
  std::optional<Value> value =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(std::exception_ptr, std::optional<Value>)>(
          std::move(initiate), boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*value);
}

}  // namespace zelto::common
