/*
 * Tests the J6 proxy factory and the traffic path provider on real network and blocking pools.
 * Proxies are made from tunnel URLs and dialed through the tunnel side their handle exposes. Each
 * proxy's reports are checked on the recorded events object it was made with. Dial runs one
 * coroutine on the network pool and blocks the test thread on its future, so the tunnel's work
 * never runs on the test thread. A recording lower provider stands in for the registered network
 * provider, so the tests can see which tunnel side each call handed down.
 */
#include "client/service/core/control/vpn/j6_proxy_factory.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client/service/common/format.h"
#include "client/service/core/control/vpn/traffic_path_provider.h"
#include "client/service/core/j6/testing/interop_support.h"

namespace zelto::control {
namespace {

using j6::testing::RecordedTunnelEvents;

// The user part of this URL is what SanitizedTunnelURL must leave out, as the third test checks.
constexpr char kURL[] = "j6wss://secret-token@tunnel.test:8443/?addrs=192.0.2.1:8443";

// The lower provider: records the tunnel side it was handed.
class RecordingProvider final : public network::NetworkProvider {
 public:
  // Records even a null proxy before refusing it, so the last fixture test can see this provider's
  // own message reach the caller unchanged.
  common::Status ChangeProxy(std::shared_ptr<tun::TunnelProxy> proxy) override {
    changed = proxy;
    return proxy ? common::Status() : common::Error("[tun] ChangeProxy(nil) is not allowed");
  }
  network::NetworkInfo GetInfo() override { return {}; }
  bool IsPaused() override { return false; }
  common::Status Pause() override { return {}; }
  common::Status Resume() override { return {}; }
  common::Status Start(std::shared_ptr<tun::TunnelProxy> proxy) override {
    started = proxy;
    return {};
  }
  common::Status Stop() override { return {}; }
  network::ProviderType Type() override { return network::kTUNProviderType; }

  std::shared_ptr<tun::TunnelProxy> started, changed;
};

class J6ProxyFactoryTest : public ::testing::Test {
 protected:
  // Every proxy the fixture's factory makes is built with these options.
  static j6::DialerOptions Options() {
    j6::DialerOptions options;
    options.credentials = std::make_shared<j6::testing::FixedCredentials>("", "");
    return options;
  }

  // One TCP dial through the tunnel of `proxy`, as a flow of the traffic path.
  common::Status Dial(Proxy& proxy) {
    j6::ProxyFlow flow;
    flow.network = j6::kFlowTCP;
    flow.destination = boost::asio::ip::make_address("192.0.2.7");
    flow.destination_port = 80;
    // The tunnel is taken by value, so the coroutine frame holds its own reference while the dial
    // is suspended on the network pool.
    auto dial = [](std::shared_ptr<j6::Proxy> tunnel,
                   j6::ProxyFlow wanted) -> boost::asio::awaitable<common::Status> {
      auto conn = co_await tunnel->DialContext(wanted);
      if (!conn) co_return conn.error();
      co_return common::Status();
    };
    // The dial runs on the network pool's executor, the same one the factory was given, and the
    // test thread only waits on the future.
    auto dialed = boost::asio::co_spawn(
        network_.executor(), dial(dynamic_cast<J6ProxyHandle&>(proxy).TrafficProxy()->proxy(), flow),
        boost::asio::use_future);
    // A hung dial ends the whole run after 30 s instead of letting the test go on with the
    // coroutine still pending.
    if (dialed.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::abort();
    return dialed.get();
  }

  common::NetworkPool network_{1, "net"};
  common::BlockingPool blocking_{2, std::chrono::seconds(5), "blocking"};
  // Declared after both pools, so it is built after them and destroyed before them.
  J6ProxyFactory factory_{network_.executor(), blocking_, Options()};
};

TEST_F(J6ProxyFactoryTest, EachProxyReportsToItsOwnEventsUntilItIsClosed) {
  // Each dial to this address fails. For the first proxy it leaves one record: the address
  // followed by 1.
  const std::string dead = j6::testing::DeadAddress();
  const std::string url = "j6ws://tunnel.test/?addrs=" + dead;
  auto first_events = std::make_shared<RecordedTunnelEvents>();
  auto second_events = std::make_shared<RecordedTunnelEvents>();
  auto first = factory_.CreateProxy(url, first_events);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = factory_.CreateProxy(url, second_events);
  ASSERT_TRUE(second) << second.error().Message();

  // The older proxy's tunnel reports to the older proxy's events, though a newer proxy exists.
  ASSERT_FALSE(Dial(**first));
  // Waits for the record to arrive, since slow reports are handed to the blocking pool and may
  // land after Dial has returned.
  ASSERT_TRUE(first_events->all.WaitFor(1));
  EXPECT_EQ(first_events->all.Seen(), std::vector<std::string>{dead + " 1"});
  ASSERT_FALSE(Dial(**second));
  ASSERT_TRUE(second_events->all.WaitFor(1));
  // Still one record: the second proxy's failure went only to second_events.
  EXPECT_EQ(first_events->all.Seen().size(), 1u);

  // A closed proxy reports nothing more.
  ASSERT_TRUE((*first)->Close());
  // The dial through the closed proxy still fails, but it adds nothing to first_events.
  EXPECT_FALSE(Dial(**first));
  ASSERT_FALSE(Dial(**second));
  ASSERT_TRUE(second_events->all.WaitFor(2));
  // Two records in second_events and one in first_events: closing one proxy does not cut off the
  // other's reports.
  EXPECT_EQ(first_events->all.Seen().size(), 1u);
  ASSERT_TRUE((*second)->Close());
}

TEST_F(J6ProxyFactoryTest, AFailedCreationKeepsTheTunnelClientsError) {
  // The URL has no addrs parameter, so creating the dialer fails and the factory returns the
  // tunnel client's message unwrapped.
  auto refused = factory_.CreateProxy("j6wss://tunnel.test:8443/", std::make_shared<RecordedTunnelEvents>());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "failed to create dialer: no addrs in tunnel URL");
}

TEST_F(J6ProxyFactoryTest, TheShownURLHasNoTokenAndOnlyTheSwitchServiceClassAsksForAnotherServer) {
  auto proxy = factory_.CreateProxy(kURL, std::make_shared<RecordedTunnelEvents>());
  ASSERT_TRUE(proxy);
  EXPECT_EQ((*proxy)->SanitizedTunnelURL(), "j6wss://tunnel.test:8443/?addrs=192.0.2.1:8443");
  ASSERT_TRUE((*proxy)->Close());

  // The check follows the %w chain, so the dialer-not-initialized error counts even when wrapped.
  // A plain error does not.
  EXPECT_TRUE(factory_.IsSwitchServiceError(common::Errorf("dial: %w", j6::ErrDialerNotInitialized())));
  EXPECT_FALSE(factory_.IsSwitchServiceError(common::Error("connection refused")));
}

TEST_F(J6ProxyFactoryTest, TheTrafficPathGetsTheTunnelSideOfTheHandleItIsGiven) {
  auto lower = std::make_shared<RecordingProvider>();
  // The registry keeps returning the same recording provider, standing in for the registered one.
  TrafficPathProvider provider([lower] { return lower; });
  auto first = factory_.CreateProxy(kURL, std::make_shared<RecordedTunnelEvents>());
  auto second = factory_.CreateProxy(kURL, std::make_shared<RecordedTunnelEvents>());
  ASSERT_TRUE(first && second);

  // Start is handed the whole handle; the lower provider must receive that handle's TrafficProxy,
  // not the handle itself.
  ASSERT_TRUE(provider.Start(*first));
  EXPECT_EQ(lower->started, std::dynamic_pointer_cast<J6ProxyHandle>(*first)->TrafficProxy());
  ASSERT_TRUE(provider.ChangeProxy(*second));
  EXPECT_EQ(lower->changed, std::dynamic_pointer_cast<J6ProxyHandle>(*second)->TrafficProxy());
  // No proxy stays no proxy, so the provider's own refusal is what the caller sees.
  common::Status none = provider.ChangeProxy(nullptr);
  // The null handle is passed down as a null tunnel side, so it is the recording provider's
  // refusal that comes back.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "[tun] ChangeProxy(nil) is not allowed");
  ASSERT_TRUE((*first)->Close());
  ASSERT_TRUE((*second)->Close());
}

// With no provider registered, Start and ChangeProxy fail with the same message, while Stop, Pause
// and Resume succeed without doing anything.
TEST(TrafficPathProvider, WithoutARegisteredProviderStartFailsAndNothingElseDoes) {
  TrafficPathProvider provider([] { return std::shared_ptr<network::NetworkProvider>(); });
  common::Status started = provider.Start(nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "no network provider registered");
  // Fails on the missing provider before the null proxy is ever looked at.
  EXPECT_FALSE(provider.ChangeProxy(nullptr));
  // A stop after that failed start must succeed, or the VPN would stay "disconnecting".
  EXPECT_TRUE(provider.Stop());
  EXPECT_TRUE(provider.Pause());
  EXPECT_TRUE(provider.Resume());
}

}  // namespace
}  // namespace zelto::control
