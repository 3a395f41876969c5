// The service's interface-bound dialer, made and installed for a test's lifetime: what DefaultDialer()
// answers, and what binds the sockets of the code under test, while it lives.
#pragma once

#include "client/service/common/owned.h"
#include "client/service/core/network/tun/dial/bound_dialer.h"

namespace zelto::tun::testing {

class InstalledDialer {
 public:
  BoundDialer& dialer() { return dialer_; }

 private:
  BoundDialer dialer_;
  common::Installation<BoundDialer> installed_{dialer_};
};

}  // namespace zelto::tun::testing
