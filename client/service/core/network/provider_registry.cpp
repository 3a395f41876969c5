#include "client/service/core/network/provider_registry.h"

#include <mutex>
#include <utility>

#include "client/service/common/owned.h"

namespace zelto::network {

void ProviderRegistry::Set(std::shared_ptr<NetworkProvider> provider) {
  std::unique_lock lock(mu_);
  registered_ = std::move(provider);
}

std::shared_ptr<NetworkProvider> ProviderRegistry::Get() const {
  std::shared_lock lock(mu_);
  return registered_;
}

void SetProvider(std::shared_ptr<NetworkProvider> provider) {
  common::Owned<ProviderRegistry>::Get().Set(std::move(provider));
}

// Nothing outside the service's run, as before the provider is set: the metrics may be read then.
std::shared_ptr<NetworkProvider> GetProvider() {
  const ProviderRegistry* registry = common::Owned<ProviderRegistry>::Find();
  return registry == nullptr ? nullptr : registry->Get();
}

}  // namespace zelto::network
