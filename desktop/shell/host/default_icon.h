// The application's default window icon, a 32 x 32 PNG compiled in at build time
// (desktop/web/public/favicon.png).
#pragma once

#include <span>

namespace zelto::desktop {

std::span<const unsigned char> default_icon_png();

}  // namespace zelto::desktop
