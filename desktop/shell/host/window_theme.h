// The window's colours before the page paints, so no blank or white window shows at start.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace zelto::desktop {

// Whether the desktop asks for dark windows, as the web view reads it for the page's
// prefers-color-scheme (GTK's prefer-dark setting or a theme named "...-dark").
bool desktop_prefers_dark();

// The background of the interface's theme (light or dark), as an RGBA colour.
GdkRGBA theme_background(bool dark);

// Paints `window` and `view` in the theme's background until the page paints over it.
void paint_theme_background(GtkWindow* window, WebKitWebView* view);

}  // namespace zelto::desktop
