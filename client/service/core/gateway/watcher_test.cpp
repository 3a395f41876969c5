#include "client/service/core/gateway/watcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "client/service/common/thread_pools.h"
#include "client/service/core/gateway/testing/fake_network_system.h"

namespace zelto::gateway {
namespace {

using namespace std::chrono_literals;
using platform::ChangeNotification;

constexpr WatcherTimings kFast{200ms, 50ms, 50ms};

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Records the callback's calls.
class Calls {
 public:
  Callback Recorder() {
    return [this](const Interface& primary) {
      std::lock_guard lock(mu_);
      seen_.push_back(primary);
    };
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  Interface Last() {
    std::lock_guard lock(mu_);
    return seen_.back();
  }

 private:
  std::mutex mu_;
  std::vector<Interface> seen_;
};

platform::NetworkAdapter Adapter(uint32_t index, const char* name, const char* address) {
  platform::NetworkAdapter adapter;
  adapter.InterfaceIndex = index;
  adapter.FriendlyName = name;
  adapter.OperStatus = 1;
  adapter.IPAddress = {address};
  return adapter;
}

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest() {
    system_->SetAdapters({Adapter(2, "cl0", "203.0.113.2"), Adapter(3, "cl1", "198.51.100.2"),
                          Adapter(9, "wintun777", "198.18.0.1"), Adapter(10, "WG1", "192.0.2.10")});
    Route("203.0.113.1", 2);
  }

  void Route(const char* gateway, uint32_t index) {
    system_->SetRoutes({{"0.0.0.0", 0, gateway, index, 100}});
  }
  void NoRoute() { system_->SetRoutes({}); }

  // Signals both listeners several times, as a burst of system notifications does, and waits for the one
  // pass that follows.
  void ChangeAndSettle() {
    const int reads = system_->RouteTableReads();
    for (int i = 0; i < 3; ++i) {
      system_->Listener(ChangeNotification::NotifyRouteChange)->Signal();
      system_->Listener(ChangeNotification::NotifyAddrChange)->Signal();
    }
    ASSERT_TRUE(WaitUntil([&] { return system_->RouteTableReads() > reads; }));
    std::this_thread::sleep_for(3 * kFast.debounce);  // room for a wrong second pass
  }

  WatcherThreads Threads() { return {network_.executor(), &blocking_}; }

  common::NetworkPool network_{2, "net"};
  common::BlockingPool blocking_{2, std::chrono::seconds(1), "blocking"};
  std::shared_ptr<FakeNetworkSystem> system_ = std::make_shared<FakeNetworkSystem>();
  Calls calls_;
};

TEST_F(WatcherTest, NetworkAvailableStartsFromTheFirstLook) {
  {
    Watcher watcher(system_, Threads(), kFast);
    watcher.Start();
    EXPECT_TRUE(watcher.NetworkAvailable());
  }
  NoRoute();
  Watcher watcher(system_, Threads(), kFast);
  watcher.Start();
  EXPECT_FALSE(watcher.NetworkAvailable());
}

TEST_F(WatcherTest, ABurstOfNotificationsGivesOnePassAndOneCallback) {
  Watcher watcher(system_, Threads(), kFast);
  watcher.Start();
  EXPECT_EQ(watcher.Watch(calls_.Recorder())->Name, "cl0");
  Route("198.51.100.1", 3);
  const int reads = system_->RouteTableReads();
  ChangeAndSettle();
  EXPECT_EQ(system_->RouteTableReads() - reads, 1);
  ASSERT_TRUE(WaitUntil([&] { return calls_.Count() >= 1; }));
  EXPECT_EQ(calls_.Count(), 1u);
  EXPECT_EQ(calls_.Last().Name, "cl1");
  EXPECT_EQ(calls_.Last().Gateway, "198.51.100.1");
  EXPECT_EQ(calls_.Last().Index, 3);
  EXPECT_EQ(calls_.Last().IP, "198.51.100.2");
}

TEST_F(WatcherTest, NoCallbackWithoutAChangeOfGatewayOrIndex) {
  Watcher watcher(system_, Threads(), kFast);
  watcher.Start();
  watcher.Watch(calls_.Recorder());

  ChangeAndSettle();  // e.g. an address change on the same uplink
  EXPECT_TRUE(watcher.NetworkAvailable());

  NoRoute();
  ChangeAndSettle();
  EXPECT_FALSE(watcher.NetworkAvailable());

  Route("203.0.113.1", 2);  // back as it was
  ChangeAndSettle();
  EXPECT_TRUE(watcher.NetworkAvailable());
  EXPECT_EQ(calls_.Count(), 0u);
}

// A new lease: same uplink and gateway, another address. The moment without a default route between the
// old address going and the new one coming is no change of its own.
TEST_F(WatcherTest, ANewAddressOnTheSameUplinkIsAChange) {
  Watcher watcher(system_, Threads(), kFast);
  watcher.Start();
  watcher.Watch(calls_.Recorder());

  NoRoute();
  system_->SetAdapters({Adapter(2, "cl0", "203.0.113.7"), Adapter(3, "cl1", "198.51.100.2")});
  ChangeAndSettle();
  EXPECT_EQ(calls_.Count(), 0u);
  Route("203.0.113.1", 2);
  ChangeAndSettle();
  ASSERT_TRUE(WaitUntil([&] { return calls_.Count() >= 1; }));
  EXPECT_EQ(calls_.Count(), 1u);
  EXPECT_EQ(calls_.Last().IP, "203.0.113.7");
  EXPECT_EQ(calls_.Last().Index, 2);

  ChangeAndSettle();  // nothing new since
  EXPECT_EQ(calls_.Count(), 1u);
}

// The uplink's IPv6 addresses, as the platform lists them (settled global ones only), step by step on the
// same uplink and gateway: one gone while another is there is a change; an address added beside the old
// ones, a moment with none (the new one still in duplicate detection) or our own adapter's address is not.
TEST_F(WatcherTest, AnIPv6AddressGoneWhileAnotherIsThereIsAChange) {
  auto uplink = [](std::vector<std::string> ipv6) {
    platform::NetworkAdapter adapter = Adapter(2, "cl0", "203.0.113.2");
    adapter.IPv6Address = std::move(ipv6);
    return adapter;
  };
  platform::NetworkAdapter tun = Adapter(9, "wintun777", "198.18.0.1");
  system_->SetAdapters({uplink({"2001:db8::2"}), tun});
  Watcher watcher(system_, Threads(), kFast);
  watcher.Start();
  watcher.Watch(calls_.Recorder());

  struct Step {
    const char* what;
    std::vector<std::string> uplink;
    std::vector<std::string> tun;
    std::size_t calls;  // callbacks so far
  };
  const Step steps[] = {
      {"our adapter gets its address", {"2001:db8::2"}, {"fd18::1"}, 0},
      {"the old address goes, the new one is not settled yet", {}, {"fd18::1"}, 0},
      {"the new one settles", {"2001:db8::7"}, {"fd18::1"}, 1},
      {"another added beside it, our adapter's address changes",
       {"2001:db8::7", "2001:db8:1::7"},
       {"fd18::9"},
       1},
      {"the first one goes, the added one stays", {"2001:db8:1::7"}, {"fd18::9"}, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    tun.IPv6Address = step.tun;
    system_->SetAdapters({uplink(step.uplink), tun});
    ChangeAndSettle();
    ASSERT_TRUE(WaitUntil([&] { return calls_.Count() >= step.calls; }));
    EXPECT_EQ(calls_.Count(), step.calls);
    if (calls_.Count() == 0) continue;
    EXPECT_EQ(calls_.Last().Index, 2);
    EXPECT_EQ(calls_.Last().IP, "203.0.113.2");
  }
  ASSERT_EQ(calls_.Count(), 2u);
  EXPECT_EQ(calls_.Last().IPv6, std::vector<std::string>{"2001:db8:1::7"});
}

TEST_F(WatcherTest, VpnDevicesNeverCountAsAChange) {
  Watcher watcher(system_, Threads(), kFast);
  watcher.Start();
  watcher.Watch(calls_.Recorder());
  const std::pair<const char*, uint32_t> devices[] = {{"198.18.0.2", 9}, {"192.0.2.1", 10}};
  for (const auto& [gateway, index] : devices) {
    Route(gateway, index);
    ChangeAndSettle();
    EXPECT_TRUE(watcher.NetworkAvailable());
  }
  Route("203.0.113.1", 2);  // the remembered interface stayed cl0
  ChangeAndSettle();
  EXPECT_EQ(calls_.Count(), 0u);
}

TEST_F(WatcherTest, AChangeDuringARunningCallbackIsDeliveredWhenItReturns) {
  Watcher watcher(system_, Threads(), kFast);
  watcher.Start();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0}, most_at_once{0};
  Callback record = calls_.Recorder();
  watcher.Watch([&](const Interface& primary) {
    most_at_once = std::max(most_at_once.load(), ++running);
    record(primary);
    if (calls_.Count() == 1) released.wait();
    --running;
  });

  Route("198.51.100.1", 3);
  ChangeAndSettle();
  ASSERT_TRUE(WaitUntil([&] { return calls_.Count() == 1; }));
  Route("203.0.113.254", 2);
  ChangeAndSettle();
  EXPECT_EQ(calls_.Count(), 1u);  // waits for the running call

  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return calls_.Count() == 2; }));
  EXPECT_EQ(calls_.Last().Gateway, "203.0.113.254");
  EXPECT_EQ(most_at_once.load(), 1);
}

TEST_F(WatcherTest, WatchReplacesTheCallbackAndHidesVpnDevices) {
  Watcher watcher(system_, Threads(), kFast);
  watcher.Start();
  Calls replaced;
  watcher.Watch(replaced.Recorder());
  watcher.Watch(calls_.Recorder());
  Route("198.51.100.1", 3);
  ChangeAndSettle();
  EXPECT_EQ(replaced.Count(), 0u);
  EXPECT_EQ(calls_.Count(), 1u);

  Route("198.18.0.2", 9);
  EXPECT_FALSE(watcher.Watch(calls_.Recorder()));
  NoRoute();
  EXPECT_FALSE(watcher.Watch(calls_.Recorder()));
}

TEST_F(WatcherTest, PollsWhenAListenerCannotStart) {
  system_->FailListen(true);
  Watcher watcher(system_, Threads(), kFast);
  watcher.Start();
  EXPECT_TRUE(watcher.NetworkAvailable());
  watcher.Watch(calls_.Recorder());
  // Polling remembers nothing at first, so its first pass reports the current interface.
  ASSERT_TRUE(WaitUntil([&] { return calls_.Count() == 1; }));
  EXPECT_EQ(calls_.Last().Name, "cl0");
  Route("198.51.100.1", 3);
  ASSERT_TRUE(WaitUntil([&] { return calls_.Count() == 2; }));
  EXPECT_EQ(calls_.Last().Name, "cl1");
}

TEST_F(WatcherTest, AListenerThatEndsIsStartedAgain) {
  Watcher watcher(system_, Threads(), kFast);
  watcher.Start();
  watcher.Watch(calls_.Recorder());
  ASSERT_EQ(system_->ListenCalls(), 2);
  system_->Listener(ChangeNotification::NotifyRouteChange)->End();
  ASSERT_TRUE(WaitUntil([&] { return system_->ListenCalls() == 3; }));

  Route("198.51.100.1", 3);
  system_->Listener(ChangeNotification::NotifyRouteChange)->Signal();
  ASSERT_TRUE(WaitUntil([&] { return calls_.Count() == 1; }));
  EXPECT_EQ(calls_.Last().Name, "cl1");
}

}  // namespace
}  // namespace zelto::gateway
