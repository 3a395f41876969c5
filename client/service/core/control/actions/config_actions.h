// The control actions that read and replace the configuration record, manage the self-hosted tunnel list
// and the active tunnel, and report the service's version.
#pragma once

namespace zelto::control {

// Adds get_config_options, get_config, set_config, version and the tunnel actions to the action table.
void RegisterConfigActions();

}  // namespace zelto::control
