/*
 * Checks the routing through the tunnel client's own callback hooks. Each test points the hooks at
 * a fresh router, attaches RecordedReports objects, fires reports with the client's trigger
 * functions and compares the text each object recorded. Await blocks until a given number of
 * reports has arrived, so both the order of reports and their absence can be checked from the test
 * thread.
 */
#include "client/service/core/control/tunnel_report_router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/service/core/j6/tunnel_callbacks.h"

namespace zelto::control {
namespace {

using j6::MultipathState;

// Each report as one line of text, with the thread it arrived on for the multipath report.
class RecordedReports final : public TunnelEvents {
 public:
  void OnAuthError(int status) override { add("auth " + std::to_string(status)); }
  void OnConnectionError(j6::ErrorCategory category, const common::Error& error, const std::string& address,
                         int retries) override {
    add(std::string("connection ") + j6::ToString(category) + " " + error.Message() + " " + address + " " +
        std::to_string(retries));
  }
  void OnAllAddrsFailed(const std::vector<std::string>& addresses, const common::Error* last_error,
                        int total_tries) override {
    add("all " + std::to_string(addresses.size()) + " " + (last_error ? last_error->Message() : "<none>") +
        " " + std::to_string(total_tries));
  }
  void OnMultipathStateChange(MultipathState old_state, MultipathState new_state) override {
    multipath_thread = std::this_thread::get_id();
    add(std::string("multipath ") + j6::ToString(old_state) + " " + j6::ToString(new_state));
  }

  // The reports so far once there are `count` of them (or after 10 s, whatever came).
  std::vector<std::string> Await(std::size_t count) {
    std::unique_lock lock(mu_);
    // The predicate is checked before any wait, so Await(0) returns at once with whatever has
    // arrived; the tests use that to check that an object got nothing.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reports_.size() >= count; });
    return reports_;
  }

  std::thread::id multipath_thread;

 private:
  void add(std::string report) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(report));
    // Wakes every waiting Await, and each one re-checks its own count.
    changed_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
};

class TunnelReportRouterTest : public ::testing::Test {
 protected:
  // Each test gets a router of its own rather than ProcessTunnelReports, so tests share no
  // attached objects; the callbacks' copies keep router_ alive.
  void SetUp() override { ForwardTunnelClientReports(router_); }
  void TearDown() override {
    // Clears the hooks so that a later trigger reaches no router of a finished test.
    j6::SetAuthErrorCallback(nullptr);
    j6::SetConnectionErrorCallback(nullptr);
    j6::SetAllAddrsFailedCallback(nullptr);
    j6::SetMultipathStateChangeCallback(nullptr);
  }
  std::shared_ptr<TunnelReportRouter> router_ = std::make_shared<TunnelReportRouter>();
};

TEST_F(TunnelReportRouterTest, EachTunnelClientReportReachesTheNewestOpenProxyWithItsDetails) {
  auto older = std::make_shared<RecordedReports>();
  auto newer = std::make_shared<RecordedReports>();
  router_->Attach(older);
  router_->Attach(newer);

  // Each report is awaited before the next is fired, so the four lines land in firing order.
  j6::triggerAuthErrorCallback(402);
  ASSERT_EQ(newer->Await(1).size(), 1u);
  j6::triggerConnectionErrorCallback(j6::ConnectionError{common::Error("connection refused"),
                                                         j6::ErrorCategory::kTemporary, "192.0.2.1:443", 3});
  ASSERT_EQ(newer->Await(2).size(), 2u);
  // Recorded as the number of addresses, the error message and the try count: "all 2 i/o timeout
  // 6".
  j6::triggerAllAddrsFailedCallback({"192.0.2.1:443", "192.0.2.2:443"}, common::Error("i/o timeout"), 6);
  ASSERT_EQ(newer->Await(3).size(), 3u);
  j6::triggerMultipathStateChangeCallback(MultipathState::kNormal, MultipathState::kDegraded);

  EXPECT_EQ(newer->Await(4),
            (std::vector<std::string>{"auth 402", "connection temporary connection refused 192.0.2.1:443 3",
                                      "all 2 i/o timeout 6", "multipath normal degraded"}));
  // The dialer's event loop waits for the multipath report, so it is handled on the reporting thread.
  EXPECT_EQ(newer->multipath_thread, std::this_thread::get_id());
  // The older proxy was attached first, so it is not the newest and heard none of the four
  // reports.
  EXPECT_TRUE(older->Await(0).empty());
}

TEST_F(TunnelReportRouterTest, ADetachedProxyGetsNothingAndWithoutProxiesReportsGoNowhere) {
  auto first = std::make_shared<RecordedReports>();
  auto second = std::make_shared<RecordedReports>();
  const auto first_id = router_->Attach(first);
  const auto second_id = router_->Attach(second);

  // The newer proxy was refused and closed: the one still in use hears the reports again.
  router_->Detach(second_id);
  j6::triggerMultipathStateChangeCallback(MultipathState::kNormal, MultipathState::kRecovering);
  // With the second detached, the first is the newest again.
  EXPECT_EQ(first->Await(1), std::vector<std::string>{"multipath normal recovering"});

  router_->Detach(first_id);
  j6::triggerMultipathStateChangeCallback(MultipathState::kRecovering, MultipathState::kDegraded);
  // With nothing attached the report is dropped: the first still holds only its one earlier line,
  // and the second never heard anything.
  EXPECT_EQ(first->Await(1).size(), 1u);
  EXPECT_TRUE(second->Await(0).empty());
}

}  // namespace
}  // namespace zelto::control
