// lwIP's thread, as the service runs it, started and installed for a test's lifetime: every Stack needs one.
#pragma once

#include "client/service/common/owned.h"
#include "client/service/core/network/tun/stack/lwip_thread.h"

namespace zelto::tun {

class RunningLwip {
 private:
  LwipThread lwip_;
  common::Installation<LwipThread> installed_{lwip_};
};

}  // namespace zelto::tun
