// The core modules the service brings up, in a fixed order, before it serves, and takes down after.
#pragma once

namespace zelto::cmd {

void InitCoreModules();
void CleanupCoreModules();

// Takes back what the service did to the machine's network: the adapter's default routes, the uplinks'
// reverse-path filters and the DNS settings. Used by the crash path and by quit_service.
void RestoreNetwork();

}  // namespace zelto::cmd
