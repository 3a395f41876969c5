/*
 * Provides waiting helpers and the test-only actions that tests drive through the router. Gate and
 * StartedCounter each pair a mutex with a condition variable, so a test can wait until "slow"
 * handlers have started and then release them. RegisterTestActions fills the installed test table
 * once per process, and a global test environment calls it before any test.
 */
#include "client/service/core/control/http/testing/fake_actions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "client/service/core/control/http/router.h"
#include "client/service/core/control/http/testing/installed_action_table.h"

namespace zelto::control::testing {

void Gate::Open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  // notify_all wakes every waiting "slow" handler at once.
  opened_.notify_all();
}

void Gate::Close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

bool Gate::Wait(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups and returns true at once if the gate is already
  // open. It gives false only when the limit passes with the gate still closed.
  return opened_.wait_for(lock, limit, [this] { return open_; });
}

void StartedCounter::Add() {
  std::lock_guard lock(mutex_);
  ++started_;
  changed_.notify_all();
}

void StartedCounter::Reset() {
  std::lock_guard lock(mutex_);
  started_ = 0;
}

bool StartedCounter::Wait(int count, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this, count] { return started_ >= count; });
}

TestActions& RegisterTestActions() {
  // The lambda runs only on the first call. The object is never freed, so the handlers that
  // capture its pointer stay valid for the whole process.
  static TestActions* actions = [] {
    zelto::testing::InstalledActionTable();
    auto* registered = new TestActions();
    RegisterAction("echo", [registered](const SRequestParams& params) {
      ++registered->echo_calls;
      return SuccessResponse("echo", params);
    });
    RegisterAction("status", [](const SRequestParams&) {
      return SuccessResponse("Status retrieved successfully", nlohmann::json{{"state", "disconnected"}});
    });
    RegisterAction(
        "slow",
        [registered](const SRequestParams&) {
          registered->slow_started.Add();
          registered->slow_release.Wait();
          return SuccessResponse("slow");
        },
        ActionPace::Slow);
    RegisterAction("throw",
                   [](const SRequestParams&) -> SResponse { throw std::runtime_error("handler failed"); });
    return registered;
  }();
  return *actions;
}

namespace {

// Registers the actions before the first test runs: a test that starts a server seals the table.
class RegisterBeforeAnyTest : public ::testing::Environment {
 public:
  void SetUp() override { RegisterTestActions(); }
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new RegisterBeforeAnyTest);

}  // namespace

}  // namespace zelto::control::testing
