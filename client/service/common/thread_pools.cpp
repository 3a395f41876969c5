#include "client/service/common/thread_pools.h"

#include <pthread.h>

#include <atomic>

namespace zelto::common {

void NameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

NetworkPool::NetworkPool(int threads, std::string name) : io_(threads), work_(io_.get_executor()) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, thread_name = name + "-" + std::to_string(i)] {
      NameThisThread(thread_name);
      io_.run();
    });
  }
}

NetworkPool::~NetworkPool() {
  Stop();
}

void NetworkPool::Stop() {
  work_.reset();
  io_.stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

BlockingPool::BlockingPool(int max_threads, std::chrono::milliseconds linger, std::string name)
    : max_threads_(max_threads), linger_(linger), name_(std::move(name)) {}

BlockingPool::~BlockingPool() {
  Stop();
}

bool BlockingPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ReapFinished();
    jobs_.push_back(std::move(job));
    if (static_cast<int>(jobs_.size()) > idle_ && live_ < max_threads_) {
      const int id = next_id_++;
      ++live_;
      threads_.emplace(id, std::thread([this, id] { Work(id); }));
    }
  }
  job_posted_.notify_one();
  return true;
}

void BlockingPool::Work(int id) {
  NameThisThread(name_);
  std::unique_lock lock(mu_);
  while (true) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = job_posted_.wait_for(lock, linger_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // nothing to do for a while
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes before the pool counts the thread idle
    lock.lock();
  }
  --live_;
  // An ended thread keeps its stack's top pages until joined, so each leaver joins those that left
  // before it: an idle pool holds one such stack, not one per thread it ever ran.
  ReapFinished();
  finished_.push_back(id);
}

void BlockingPool::ReapFinished() {
  for (int id : finished_) {
    auto thread = threads_.find(id);
    if (thread == threads_.end()) continue;
    thread->second.join();  // its body has returned: only the thread's exit is left
    threads_.erase(thread);
  }
  finished_.clear();
}

void BlockingPool::Stop() {
  std::map<int, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    finished_.clear();
  }
  job_posted_.notify_all();
  for (auto& [id, thread] : threads) thread.join();
}

int BlockingPool::LiveThreads() const {
  std::lock_guard lock(mu_);
  return live_;
}

PeriodicJob::PeriodicJob(boost::asio::any_io_executor network, BlockingPool& blocking,
                         std::chrono::milliseconds period, std::function<void()> job)
    : blocking_(blocking),
      period_(period),
      job_(std::move(job)),
      timer_(std::make_unique<boost::asio::steady_timer>(std::move(network))) {}

PeriodicJob::~PeriodicJob() {
  Stop();
}

void PeriodicJob::Start() {
  std::lock_guard lock(mu_);
  if (!stopped_) return;
  stopped_ = false;
  Arm();
}

void PeriodicJob::Arm() {
  ++pending_;
  timer_->expires_after(period_);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    std::unique_lock lock(mu_);
    if (ec || stopped_ || !blocking_.Post([this] {
          job_();
          std::lock_guard again(mu_);
          if (!stopped_) Arm();
          --pending_;
          idle_.notify_all();
        })) {
      --pending_;
      idle_.notify_all();
    }
  });
}

void PeriodicJob::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  timer_->cancel();
  idle_.wait(lock, [this] { return pending_ == 0; });
}

SerialJobs::~SerialJobs() {
  Wait();
}

bool SerialJobs::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  if (running_) return true;
  running_ = pool_.Post([this] { RunQueued(); });
  if (!running_) jobs_.pop_back();
  return running_;
}

void SerialJobs::RunQueued() {
  std::unique_lock lock(mu_);
  while (!jobs_.empty()) {
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  running_ = false;
  drained_.notify_all();
}

void SerialJobs::Wait() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this] { return !running_; });
}

ExclusiveRun::~ExclusiveRun() {
  Stop();
}

bool ExclusiveRun::Start(std::function<void(std::stop_token)> body) {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return !running_; });
  if (stopped_) return false;
  running_ = pool_.Post([this, body = std::move(body), stop = stop_.get_token()]() mutable {
    body(stop);
    body = nullptr;  // what the run held goes before its end is told
    std::lock_guard done(mu_);
    running_ = false;
    ended_.notify_all();
  });
  return running_;
}

void ExclusiveRun::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  stop_.request_stop();
  ended_.wait(lock, [this] { return !running_; });
}

void RunEach(BlockingPool& pool, std::size_t count, const std::function<void(std::size_t)>& job) {
  struct Batch {
    std::mutex mu;
    std::condition_variable finished;
    std::size_t next = 0;     // the first job nobody has taken
    std::size_t running = 0;  // jobs taken and not finished
  };
  auto batch = std::make_shared<Batch>();
  // Takes jobs until none is left. `job` is touched only after a job was taken, while the caller still
  // waits; a helper that starts after the batch ended finds nothing to take.
  auto work = [batch, count, &job] {
    std::unique_lock lock(batch->mu);
    while (batch->next < count) {
      const std::size_t index = batch->next++;
      ++batch->running;
      lock.unlock();
      job(index);
      lock.lock();
      --batch->running;
    }
    batch->finished.notify_all();
  };
  for (std::size_t helper = 1; helper < count; ++helper) {
    if (!pool.Post(work)) break;
  }
  work();
  std::unique_lock lock(batch->mu);
  batch->finished.wait(lock, [&] { return batch->next == count && batch->running == 0; });
}

}  // namespace zelto::common
