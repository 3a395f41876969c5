// Serves the embedded web interface under zelto://localhost/, decompressing each file when it is asked for.
#pragma once

#include <webkit2/webkit2.h>

namespace zelto::desktop {

inline constexpr const char* kAppScheme = "zelto";
inline constexpr const char* kAppOrigin = "zelto://localhost";

// Registers the scheme on the context, secure and CORS-enabled.
void register_app_scheme(WebKitWebContext* context);

}  // namespace zelto::desktop
