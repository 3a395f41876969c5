// The core modules the service brings up, in a fixed order, before it serves, and takes down after.
#pragma once

namespace zelto::cmd {

void InitCoreModules();
void CleanupCoreModules();

}  // namespace zelto::cmd
