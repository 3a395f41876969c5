/*
 * Adapts the VPN manager's provider calls to whatever network provider the registry returns at the
 * time of each call. Start and ChangeProxy first turn the manager's proxy handle into its tunnel
 * side and hand that on. Stop, Pause and Resume are passed straight through, or succeed doing
 * nothing when no provider is registered.
 */
#include "client/service/core/control/vpn/traffic_path_provider.h"

#include "client/service/core/control/vpn/j6_proxy_factory.h"

namespace zelto::control {
namespace {

const char kNoProvider[] = "no network provider registered";

// The registered provider and the tunnel side of the handle to give it (none for none, so the provider's
// own refusal of a missing proxy stands), or why there are none.
struct HandOver {
  std::shared_ptr<network::NetworkProvider> provider;
  std::shared_ptr<tun::TunnelProxy> traffic;
};

common::Result<HandOver> PrepareHandOver(const TrafficPathProvider::Registry& registry,
                                         const std::shared_ptr<Proxy>& proxy) {
  // The registry is asked once per call. traffic stays null for a null proxy, so the provider
  // itself decides whether to refuse it.
  HandOver hand_over{registry(), nullptr};
  if (!hand_over.provider) return common::Error(kNoProvider);
  if (proxy) {
    // Any Proxy that is not a J6ProxyHandle is refused here, before the provider is touched.
    auto handle = std::dynamic_pointer_cast<J6ProxyHandle>(proxy);
    if (!handle) return common::Error("the proxy carries no traffic path");
    hand_over.traffic = handle->TrafficProxy();
  }
  return hand_over;
}

}  // namespace

TrafficPathProvider::TrafficPathProvider(Registry registry) : registry_(std::move(registry)) {}

common::Status TrafficPathProvider::Start(std::shared_ptr<Proxy> proxy) {
  auto hand_over = PrepareHandOver(registry_, proxy);
  if (!hand_over) return hand_over.error();
  return hand_over->provider->Start(std::move(hand_over->traffic));
}

common::Status TrafficPathProvider::ChangeProxy(std::shared_ptr<Proxy> proxy) {
  auto hand_over = PrepareHandOver(registry_, proxy);
  if (!hand_over) return hand_over.error();
  return hand_over->provider->ChangeProxy(std::move(hand_over->traffic));
}

common::Status TrafficPathProvider::Stop() {
  auto provider = registry_();
  // Succeeds with no provider, so a stop after a failed Start still completes.
  return provider ? provider->Stop() : common::Status();
}

common::Status TrafficPathProvider::Pause() {
  auto provider = registry_();
  return provider ? provider->Pause() : common::Status();
}

common::Status TrafficPathProvider::Resume() {
  auto provider = registry_();
  return provider ? provider->Resume() : common::Status();
}

}  // namespace zelto::control
