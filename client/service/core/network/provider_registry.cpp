#include <mutex>
#include <shared_mutex>
#include <utility>

#include "client/service/core/network/network_provider.h"

namespace zelto::network {

// One slot, guarded only while it is read or written.
namespace {
std::shared_mutex registry_mu;
std::shared_ptr<NetworkProvider> registered;
}  // namespace

void SetProvider(std::shared_ptr<NetworkProvider> provider) {
  std::unique_lock lock(registry_mu);
  registered = std::move(provider);
}

std::shared_ptr<NetworkProvider> GetProvider() {
  std::shared_lock lock(registry_mu);
  return registered;
}

}  // namespace zelto::network
