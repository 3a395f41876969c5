#include "desktop/shell/host/input_method.h"

#include <cstdlib>

namespace zelto::desktop {

bool use_simple_input_method_without_framework() {
  if (std::getenv("GTK_IM_MODULE") != nullptr || std::getenv("XMODIFIERS") != nullptr) return false;
  // In the environment rather than in GTK's settings: GTK reads it first, whatever the desktop's settings
  // daemon says, and the programs we start see the same choice.
  return setenv("GTK_IM_MODULE", "gtk-im-context-simple", 0) == 0;
}

}  // namespace zelto::desktop
