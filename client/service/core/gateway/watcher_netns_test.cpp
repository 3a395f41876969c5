// The watcher on the machine's own network layer, inside namespaces the test makes: a client with two veth
// uplinks (default routes at metrics 100 and 200) to an upstream namespace. Real netlink notifications,
// the service's real debounce.
#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "client/service/common/thread_pools.h"
#include "client/service/core/gateway/network_system.h"
#include "client/service/core/gateway/primary_interface.h"
#include "client/service/core/gateway/watcher.h"
#include "client/service/core/platform/network.h"
#include "tests/support/held_tun.h"
#include "tests/support/netns_network.h"

namespace zelto::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// The machine's network layer, counting the route-table reads: one per change-handling pass.
class CountingSystem final : public NetworkSystem {
 public:
  common::Result<std::vector<platform::RouteEntry>> GetRouteTable() override {
    ++reads;
    return real_->GetRouteTable();
  }
  common::Result<std::vector<platform::NetworkAdapter>> GetAdapters() override {
    return real_->GetAdapters();
  }
  common::Result<uint32_t> GetAdapterMetric(const platform::NetworkAdapter& adapter) override {
    return real_->GetAdapterMetric(adapter);
  }
  common::Result<std::shared_ptr<platform::ChangeListener>> Listen(
      const boost::asio::any_io_executor& executor, platform::ChangeNotification which) override {
    return real_->Listen(executor, which);
  }

  std::atomic<int> reads{0};

 private:
  std::shared_ptr<NetworkSystem> real_ = PlatformNetworkSystem();
};

struct Call {
  Interface primary;
  Clock::time_point at;
};

class WatcherNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // IPv6 address set-up on new links (link-local addresses, duplicate detection) would add passes of its
    // own.
    client_.Sysctl("net/ipv6/conf/all/disable_ipv6", "1");
    client_.Sysctl("net/ipv6/conf/default/disable_ipv6", "1");
    // name, address, gateway, peer name, peer address, no IPv6, default-route metric
    const testing::VethUplink uplinks[] = {
        {"cl0", "203.0.113.2/24", "203.0.113.1", "up0", "203.0.113.1/24", "", "", "", 100},
        {"cl1", "198.51.100.2/24", "198.51.100.1", "up1", "198.51.100.1/24", "", "", "", 200},
    };
    for (const testing::VethUplink& uplink : uplinks) testing::AddVethUplink(client_, upstream_, uplink);
    inside_.emplace(client_);  // the watcher's threads are born in the client namespace
    network_.emplace(2, "net");
    watcher_ = std::make_unique<Watcher>(system_, WatcherThreads{network_->executor(), &blocking_});
    watcher_->Start();
    const std::optional<Interface> current = watcher_->Watch([this](const Interface& primary) {
      std::lock_guard lock(mu_);
      calls_.push_back({primary, Clock::now()});
    });
    ASSERT_TRUE(current);
    EXPECT_EQ(current->Name, "cl0");
  }

  void TearDown() override {
    watcher_.reset();
    network_.reset();
    inside_.reset();
  }

  void InClient(std::initializer_list<std::string_view> args) {
    std::vector<std::string> argv{"ip", "-n", client_.name()};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(testing::RunProgram(argv), 0);
  }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Waits until the passes that follow a change are over: the listener's pause plus the debounce, twice.
  static void Settle() { std::this_thread::sleep_for(2500ms); }

  testing::ScopedNetns client_{"zgw"};
  testing::ScopedNetns upstream_{"zgw"};
  std::optional<testing::ScopedNetnsEntry> inside_;
  std::optional<common::NetworkPool> network_;
  common::BlockingPool blocking_{2, std::chrono::seconds(1), "blocking"};
  std::shared_ptr<CountingSystem> system_ = std::make_shared<CountingSystem>();
  std::unique_ptr<Watcher> watcher_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

TEST_F(WatcherNetnsTest, LosingTheFirstDefaultRouteGivesOneCallbackForTheSecond) {
  EXPECT_TRUE(watcher_->NetworkAvailable());
  const Clock::time_point deleted = Clock::now();
  InClient({"route", "del", "default", "via", "203.0.113.1", "dev", "cl0"});
  ASSERT_TRUE(WaitUntil([&] { return !Calls().empty(); }, 10s));
  const Call first = Calls().front();
  RecordProperty(
      "callback_after_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(first.at - deleted).count()));
  // The debounce holds the pass back by 800 ms; the upper bound only catches a missed first signal.
  EXPECT_GE(first.at - deleted, 750ms);
  EXPECT_LT(first.at - deleted, 5s);
  EXPECT_EQ(first.primary.Name, "cl1");
  EXPECT_EQ(first.primary.Gateway, "198.51.100.1");
  EXPECT_EQ(first.primary.IP, "198.51.100.2");
  Settle();
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(WatcherNetnsTest, FiveChangesWithin300msGiveOnePass) {
  // Straight through netlink, spread out so that the listener reports several of them.
  const uint32_t uplink = if_nametoindex("cl0");
  const int reads = system_->reads;
  const Clock::time_point start = Clock::now();
  for (int change = 0; change < 5; ++change) {
    if (change > 0) std::this_thread::sleep_for(40ms);
    const common::Status changed = change % 2 == 0
                                       ? platform::AddRoute("192.0.2.0", 24, "203.0.113.1", uplink, 0)
                                       : platform::DeleteRoute("192.0.2.0", 24, "203.0.113.1", uplink);
    ASSERT_TRUE(changed.ok()) << changed.error().Message();
  }
  ASSERT_LT(Clock::now() - start, 300ms) << "the machine was too slow to make a burst";
  ASSERT_TRUE(WaitUntil([&] { return system_->reads > reads; }, 10s));
  Settle();
  EXPECT_EQ(system_->reads - reads, 1);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(WatcherNetnsTest, NoDefaultRouteMeansNoNetworkAndNoCallback) {
  InClient({"route", "del", "default", "via", "203.0.113.1", "dev", "cl0"});
  InClient({"route", "del", "default", "via", "198.51.100.1", "dev", "cl1"});
  ASSERT_TRUE(WaitUntil([&] { return !watcher_->NetworkAvailable(); }, 10s));
  Settle();
  EXPECT_FALSE(watcher_->NetworkAvailable());
  EXPECT_TRUE(Calls().empty());

  // Back on the same gateway and interface: available again, still no change to report.
  InClient({"route", "add", "default", "via", "203.0.113.1", "dev", "cl0", "metric", "100"});
  ASSERT_TRUE(WaitUntil([&] { return watcher_->NetworkAvailable(); }, 10s));
  Settle();
  EXPECT_TRUE(Calls().empty());
}

TEST_F(WatcherNetnsTest, OurOwnRoutesAndVpnDevicesAreIgnored) {
  testing::HeldTun wintun("wintun777");
  InClient({"addr", "add", "198.18.0.1/32", "dev", "wintun777"});
  InClient({"link", "set", "wintun777", "up"});
  InClient({"route", "add", "0.0.0.0/1", "via", "198.18.0.1", "dev", "wintun777"});
  InClient({"route", "add", "128.0.0.0/1", "via", "198.18.0.1", "dev", "wintun777"});
  InClient({"route", "add", "default", "via", "198.18.0.1", "dev", "wintun777", "metric", "1"});
  Settle();
  const std::optional<Interface> primary = GetPrimaryInterface(*system_);
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->Name, "cl0");

  testing::HeldTun wireguard("WG1");
  InClient({"addr", "add", "192.0.2.10/24", "dev", "WG1"});
  InClient({"link", "set", "WG1", "up"});
  InClient({"route", "add", "default", "via", "192.0.2.1", "dev", "WG1", "metric", "50"});
  Settle();
  EXPECT_EQ(GetPrimaryInterface(*system_)->Name, "WG1");  // found, but never reported
  EXPECT_FALSE(watcher_->Watch([](const Interface&) {}));
  EXPECT_TRUE(watcher_->NetworkAvailable());
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace zelto::gateway
