// The product build: the updater's key, installer, trust anchors and timing are the build's own.
#include "desktop/shell/updater/updater_settings.h"

namespace zelto::desktop {

void apply_test_overrides(UpdaterConfig&) {}

}  // namespace zelto::desktop
