// The TUN provider: forwards every operation to the traffic-capture package, which holds all the state,
// so any number of providers act on the same adapter.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/service/core/network/network_provider.h"
#include "client/service/core/network/tun/dial/bound_dialer.h"

namespace zelto::network {

// What GetTUNInfo of the capture package answers.
struct TUNInfo {
  std::string DeviceName;
  std::string VirtualIP;
  std::string VirtualDNS;
  int MTU = 0;
};

// The traffic-capture package as the provider drives it: start, stop, pause and resume with the default
// routes, the proxy swap, and its fixed description.
class CapturePackage {
 public:
  virtual ~CapturePackage() = default;
  virtual common::Status Start(std::shared_ptr<tun::TunnelProxy> proxy) = 0;
  virtual common::Status Stop() = 0;
  virtual common::Status Pause() = 0;
  virtual common::Status Resume() = 0;
  virtual common::Status ChangeProxy(std::shared_ptr<tun::TunnelProxy> proxy) = 0;
  virtual bool IsPaused() = 0;
  virtual TUNInfo GetTUNInfo() = 0;
};

class TUNProvider final : public NetworkProvider {
 public:
  // `capture` outlives the provider; `dialer_info` reads the interface-bound dialer (by default the
  // service's).
  explicit TUNProvider(
      CapturePackage& capture,
      std::function<tun::DialerInfo()> dialer_info = [] { return tun::DefaultDialer().GetDialerInfo(); });

  common::Status ChangeProxy(std::shared_ptr<tun::TunnelProxy> proxy) override {
    return capture_.ChangeProxy(std::move(proxy));
  }
  NetworkInfo GetInfo() override;
  bool IsPaused() override { return capture_.IsPaused(); }
  common::Status Pause() override { return capture_.Pause(); }
  common::Status Resume() override { return capture_.Resume(); }
  common::Status Start(std::shared_ptr<tun::TunnelProxy> proxy) override {
    return capture_.Start(std::move(proxy));
  }
  common::Status Stop() override { return capture_.Stop(); }
  ProviderType Type() override { return kTUNProviderType; }

 private:
  CapturePackage& capture_;
  const std::function<tun::DialerInfo()> dialer_info_;
};

}  // namespace zelto::network
