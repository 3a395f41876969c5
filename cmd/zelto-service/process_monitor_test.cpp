#include "cmd/zelto-service/process_monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>

namespace zelto::cmd {
namespace {

using namespace std::chrono_literals;

constexpr ProcessMonitorTimings kFast{10ms, 50ms, 2000ms};

// The pools a monitor runs on; they outlive it and the callbacks it started.
struct Pools {
  ProcessMonitorThreads Threads() { return {network.executor(), &blocking}; }
  common::NetworkPool network{1, "net"};
  common::BlockingPool blocking{4, 1s, "blocking"};
};

// A task list that answers from a script, one answer per look; the last answer repeats.
class ScriptedLookup {
 public:
  explicit ScriptedLookup(std::deque<bool> answers) : answers_(std::move(answers)) {}
  common::Result<bool> operator()(std::string_view) {
    std::lock_guard lock(mutex_);
    ++looks_;
    const bool answer = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }
  int looks() {
    std::lock_guard lock(mutex_);
    return looks_;
  }

 private:
  std::mutex mutex_;
  std::deque<bool> answers_;
  int looks_ = 0;
};

bool Runs(std::string_view name) {
  auto running = isProcessRunning(name);
  return running.ok() && *running;
}
bool Absent(std::string_view name) {
  auto running = isProcessRunning(name);
  return running.ok() && !*running;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(ProcessMonitorTest, FiresOncePerSeenThenGoneAndKeepsWatching) {
  struct Case {
    const char* name;
    std::deque<bool> answers;
    int expected_calls;
  };
  const Case cases[] = {
      {"never seen", {false}, 0},
      {"seen then gone", {true, true, false}, 1},
      {"gone, back, gone again", {true, false, false, true, false}, 2},
      {"always running", {true}, 0},
  };
  for (const Case& c : cases) {
    auto lookup = std::make_shared<ScriptedLookup>(c.answers);
    std::atomic<int> calls{0};
    Pools pools;
    ProcessMonitor monitor([lookup](std::string_view name) { return (*lookup)(name); }, pools.Threads(),
                           kFast);
    monitor.OnProcessLost("zelto-desktop.exe", [&] { ++calls; });
    ASSERT_TRUE(WaitFor([&] { return lookup->looks() > static_cast<int>(c.answers.size()) + 3; })) << c.name;
    EXPECT_TRUE(WaitFor([&] { return calls.load() == c.expected_calls; })) << c.name;
    monitor.Stop();
    EXPECT_EQ(calls.load(), c.expected_calls) << c.name;
  }
}

TEST(ProcessMonitorTest, AHangingCallbackDoesNotHoldTheOthers) {
  auto lookup = std::make_shared<ScriptedLookup>(std::deque<bool>{true, false});
  // Shared with the callback, which outlives the test's frame until it sees the release.
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> quick_calls{0};
  Pools pools;
  ProcessMonitor monitor([lookup](std::string_view name) { return (*lookup)(name); }, pools.Threads(), kFast);
  monitor.OnProcessLost("zelto-desktop", [release] {
    while (!*release) std::this_thread::sleep_for(5ms);
  });
  monitor.OnProcessLost("zelto-desktop", [&] { ++quick_calls; });
  monitor.OnProcessLost("zelto-desktop", nullptr);  // refused
  EXPECT_TRUE(WaitFor([&] { return quick_calls.load() == 1; }));
  // The hanging one is past its limit: stopping does not wait for it.
  std::this_thread::sleep_for(100ms);
  monitor.Stop();
  *release = true;
}

TEST(ProcessMonitorTest, LooksUpRealProcessesByExactName) {
  // A copy of sleep under a name no other process of the machine has.
  const auto folder = std::filesystem::temp_directory_path() / ("pm-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string name = "zpm-" + std::to_string(::getpid());
  const auto program = folder / name;
  std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(program.c_str(), name.c_str(), "30", nullptr);
    ::_exit(127);
  }
  EXPECT_TRUE(WaitFor([&] { return Runs(name); }));
  EXPECT_TRUE(Runs(name + ".EXE"));
  EXPECT_TRUE(Runs(name + ".exe"));
  EXPECT_TRUE(Absent(name.substr(0, name.size() - 1)));  // no prefix match
  EXPECT_TRUE(Absent("Z" + name.substr(1)));             // names compare exactly
  EXPECT_FALSE(isProcessRunning("").ok());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(WaitFor([&] { return Absent(name); }));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zelto::cmd
