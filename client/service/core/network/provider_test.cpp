/*
 * Checks the provider slot and the TUN provider over a capture package that returns a set answer.
 * The slot stays empty until a registry is installed, and then holds the last provider set. The
 * provider's description joins the capture's device fields with the dialer's interface fields, and
 * its calls hand back the capture's answers unchanged.
 */
#include <gtest/gtest.h>

#include "client/service/common/owned.h"
#include "client/service/core/network/network_provider.h"
#include "client/service/core/network/provider_registry.h"
#include "client/service/core/network/tun_provider.h"

namespace zelto::network {
namespace {

// Answers what it is told and records the calls.
class FakeCapture final : public CapturePackage {
 public:
  // answer starts as a default Status, which the test below treats as success.
  common::Status Start(std::shared_ptr<tun::TunnelProxy>) override { return answer; }
  common::Status Stop() override { return answer; }
  common::Status Pause() override { return answer; }
  common::Status Resume() override { return answer; }
  common::Status ChangeProxy(std::shared_ptr<tun::TunnelProxy>) override { return answer; }
  bool IsPaused() override { return false; }
  TUNInfo GetTUNInfo() override { return {"wintun777", "198.18.0.1", "198.18.0.2", 1350}; }
  common::Status answer;
};

// GetProvider returns null both with no registry and with an empty one, and SetProvider replaces
// the previous provider.
TEST(ProviderRegistry, HoldsTheLastProviderSet) {
  common::OwnedModule<ProviderRegistry> registry;
  EXPECT_EQ(GetProvider(), nullptr);
  registry.Emplace();
  EXPECT_EQ(GetProvider(), nullptr);
  FakeCapture capture;
  auto first = std::make_shared<TUNProvider>(capture);
  auto second = std::make_shared<TUNProvider>(capture);
  SetProvider(first);
  EXPECT_EQ(GetProvider(), first);
  SetProvider(second);
  EXPECT_EQ(GetProvider(), second);
}

TEST(TUNProvider, InfoCarriesTheCaptureAndDialerFields) {
  struct Case {
    tun::DialerInfo dialer;
    const char* json;
  };
  const Case cases[] = {
      {{"", 0, 30},
       R"({"type":"tun","interface_name":"","interface_index":0,"routing_mark":30,"device_name":"wintun777",)"
       R"("virtual_ip":"198.18.0.1","virtual_dns":"198.18.0.2","mtu":1350})"},
      {{"eth0", 2, 30},
       R"({"type":"tun","interface_name":"eth0","interface_index":2,"routing_mark":30,"device_name":"wintun777",)"
       R"("virtual_ip":"198.18.0.1","virtual_dns":"198.18.0.2","mtu":1350})"},
  };
  FakeCapture capture;
  for (const Case& c : cases) {
    // The dialer function supplies the interface fields. For example, {"eth0", 2, 30} becomes
    // interface_name "eth0", interface_index 2 and routing_mark 30.
    TUNProvider provider(capture, [&] { return c.dialer; });
    EXPECT_EQ(ToJson(provider.GetInfo()).dump(), c.json);
  }
  // Unset description fields are left out; the interface fields never are.
  EXPECT_EQ(ToJson(NetworkInfo{}).dump(),
            R"({"type":"","interface_name":"","interface_index":0,"routing_mark":0})");
}

TEST(TUNProvider, PassesTheCaptureAnswersUnchanged) {
  FakeCapture capture;
  TUNProvider provider(capture, [] { return tun::DialerInfo{}; });
  EXPECT_EQ(provider.Type(), "tun");
  // A nil proxy passes straight to the capture, so with a success answer the call succeeds.
  EXPECT_TRUE(provider.ChangeProxy(nullptr).ok());
  capture.answer = common::Error("[tun] ChangeProxy called before Start");
  for (const common::Status& status :
       {provider.ChangeProxy(nullptr), provider.Start(nullptr), provider.Resume()}) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Message(), "[tun] ChangeProxy called before Start");
  }
}

}  // namespace
}  // namespace zelto::network
