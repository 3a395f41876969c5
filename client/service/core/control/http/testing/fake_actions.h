// Actions that only the tests register: each test process registers them once, in a global test environment
// set up before the first test (starting a server seals the action table).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zelto::control::testing {

// A one-way gate: Wait returns once Open was called, or false after `limit`.
class Gate {
 public:
  void Open();
  void Close();
  bool Wait(std::chrono::seconds limit = std::chrono::seconds(10));

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Counts calls that have started; Wait returns once `count` of them have, or false after `limit`.
class StartedCounter {
 public:
  void Add();
  void Reset();
  bool Wait(int count, std::chrono::seconds limit = std::chrono::seconds(10));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
};

struct TestActions {
  std::atomic<int> echo_calls{0};
  StartedCounter slow_started;  // counts "slow" calls that are waiting
  Gate slow_release;            // every waiting "slow" returns once the test opens it

  // For the next test in the same process.
  void ResetSlow() {
    slow_started.Reset();
    slow_release.Close();
  }
};

// The registered actions:
//   "echo"   answers code 0, message "echo", data = its parameters;
//   "status" answers a fixed status record (the UI's poll);
//   "slow"   (a slow action) counts itself in slow_started, blocks until slow_release opens, then answers
//            "slow";
//   "throw"  throws.
TestActions& RegisterTestActions();

}  // namespace zelto::control::testing
