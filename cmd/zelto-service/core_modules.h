// What the service did to the machine's network, taken back.
#pragma once

#include "client/service/core/route/removal_report.h"

namespace zelto::cmd {

// Takes back what the service did to the machine's network: the adapter's default routes, the uplinks'
// reverse-path filters and the DNS settings. Used by the crash path, fix_network and quit_service; answers
// how each step went.
route::RemovalReport RestoreNetwork();

}  // namespace zelto::cmd
