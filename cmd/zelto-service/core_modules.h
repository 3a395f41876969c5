// What the service did to the machine's network, taken back.
#pragma once

namespace zelto::cmd {

// Takes back what the service did to the machine's network: the adapter's default routes, the uplinks'
// reverse-path filters and the DNS settings. Used by the crash path and by quit_service.
void RestoreNetwork();

}  // namespace zelto::cmd
