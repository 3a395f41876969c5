#include "client/service/core/control/j6_proxy_factory.h"

#include <gtest/gtest.h>

#include "client/service/common/format.h"
#include "client/service/core/control/traffic_path_provider.h"
#include "client/service/core/j6/tunnel_callbacks.h"

namespace zelto::control {
namespace {

using j6::MultipathState;

constexpr char kURL[] = "j6wss://secret-token@tunnel.test:8443/?addrs=192.0.2.1:8443";

// Counts the multipath reports it gets.
class CountedReports final : public TunnelEvents {
 public:
  void OnAuthError(int) override {}
  void OnConnectionError(j6::ErrorCategory, const common::Error&, const std::string&, int) override {}
  void OnAllAddrsFailed(const std::vector<std::string>&, const common::Error*, int) override {}
  void OnMultipathStateChange(MultipathState, MultipathState) override { ++reports; }
  int reports = 0;
};

// The lower provider: records the tunnel side it was handed.
class RecordingProvider final : public network::NetworkProvider {
 public:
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
  void report() { router_.OnMultipathStateChange(MultipathState::kNormal, MultipathState::kDegraded); }

  common::NetworkPool network_{1, "net"};
  common::BlockingPool blocking_{2, std::chrono::seconds(5), "blocking"};
  TunnelReportRouter router_;
  J6ProxyFactory factory_{network_.executor(), blocking_, router_};
};

TEST_F(J6ProxyFactoryTest, AProxyHearsTheTunnelFromCreationUntilItIsClosed) {
  auto first_reports = std::make_shared<CountedReports>();
  auto second_reports = std::make_shared<CountedReports>();
  auto first = factory_.CreateProxy(kURL, first_reports);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = factory_.CreateProxy(kURL, second_reports);
  ASSERT_TRUE(second) << second.error().Message();

  report();
  EXPECT_EQ(second_reports->reports, 1);
  ASSERT_TRUE((*second)->Close());
  report();
  EXPECT_EQ(first_reports->reports, 1);
  ASSERT_TRUE((*first)->Close());
  report();
  EXPECT_EQ(first_reports->reports + second_reports->reports, 2);
}

TEST_F(J6ProxyFactoryTest, AFailedCreationKeepsTheTunnelClientsErrorAndListensToNothing) {
  auto in_use = std::make_shared<CountedReports>();
  auto proxy = factory_.CreateProxy(kURL, in_use);
  ASSERT_TRUE(proxy);

  auto refused = factory_.CreateProxy("j6wss://tunnel.test:8443/", std::make_shared<CountedReports>());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "failed to create dialer: no addrs in tunnel URL");
  report();
  EXPECT_EQ(in_use->reports, 1);
  ASSERT_TRUE((*proxy)->Close());
}

TEST_F(J6ProxyFactoryTest, TheShownURLHasNoTokenAndOnlyTheSwitchServiceClassAsksForAnotherServer) {
  auto proxy = factory_.CreateProxy(kURL, std::make_shared<CountedReports>());
  ASSERT_TRUE(proxy);
  EXPECT_EQ((*proxy)->SanitizedTunnelURL(), "j6wss://tunnel.test:8443/?addrs=192.0.2.1:8443");
  ASSERT_TRUE((*proxy)->Close());

  EXPECT_TRUE(factory_.IsSwitchServiceError(common::Errorf("dial: %w", j6::ErrDialerNotInitialized())));
  EXPECT_FALSE(factory_.IsSwitchServiceError(common::Error("connection refused")));
}

TEST_F(J6ProxyFactoryTest, TheTrafficPathGetsTheTunnelSideOfTheHandleItIsGiven) {
  auto lower = std::make_shared<RecordingProvider>();
  TrafficPathProvider provider([lower] { return lower; });
  auto first = factory_.CreateProxy(kURL, std::make_shared<CountedReports>());
  auto second = factory_.CreateProxy(kURL, std::make_shared<CountedReports>());
  ASSERT_TRUE(first && second);

  ASSERT_TRUE(provider.Start(*first));
  EXPECT_EQ(lower->started, std::dynamic_pointer_cast<J6ProxyHandle>(*first)->TrafficProxy());
  ASSERT_TRUE(provider.ChangeProxy(*second));
  EXPECT_EQ(lower->changed, std::dynamic_pointer_cast<J6ProxyHandle>(*second)->TrafficProxy());
  // No proxy stays no proxy, so the provider's own refusal is what the caller sees.
  common::Status none = provider.ChangeProxy(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "[tun] ChangeProxy(nil) is not allowed");
  ASSERT_TRUE((*first)->Close());
  ASSERT_TRUE((*second)->Close());
}

TEST(TrafficPathProvider, WithoutARegisteredProviderStartFailsAndNothingElseDoes) {
  TrafficPathProvider provider([] { return std::shared_ptr<network::NetworkProvider>(); });
  common::Status started = provider.Start(nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "no network provider registered");
  EXPECT_FALSE(provider.ChangeProxy(nullptr));
  // A stop after that failed start must succeed, or the VPN would stay "disconnecting".
  EXPECT_TRUE(provider.Stop());
  EXPECT_TRUE(provider.Pause());
  EXPECT_TRUE(provider.Resume());
}

}  // namespace
}  // namespace zelto::control
