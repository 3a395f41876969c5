// The slot SetProvider and GetProvider read and write: one per service, installed while the service runs.
#pragma once

#include <memory>
#include <shared_mutex>

#include "client/service/core/network/network_provider.h"

namespace zelto::network {

class ProviderRegistry {
 public:
  void Set(std::shared_ptr<NetworkProvider> provider);
  std::shared_ptr<NetworkProvider> Get() const;

 private:
  mutable std::shared_mutex mu_;  // guarded only while the slot is read or written
  std::shared_ptr<NetworkProvider> registered_;
};

}  // namespace zelto::network
