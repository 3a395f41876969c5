/*
 * Chooses a light or dark background from GTK's settings and gives it to both the web view and the
 * window. The window gets it through an application-priority CSS provider, so the theme's colour
 * shows before the page paints.
 */
#include "desktop/shell/host/window_theme.h"

#include <string>

namespace zelto::desktop {
bool desktop_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  // The theme name comes back as a copy the caller frees; a missing name counts as empty.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme,
               nullptr);
  const std::string name = theme != nullptr ? theme : "";
  g_free(theme);
  // Either the prefer-dark flag or a theme name such as Adwaita-dark or Adwaita:dark selects dark.
  return prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
}

GdkRGBA theme_background(bool dark) {
  // The themes' default backgrounds: #0F0F13 dark, #FAFAFA light.
  return dark ? GdkRGBA{0x0F / 255.0, 0x0F / 255.0, 0x13 / 255.0, 1.0}
              : GdkRGBA{0xFA / 255.0, 0xFA / 255.0, 0xFA / 255.0, 1.0};
}

void paint_theme_background(GtkWindow* window, WebKitWebView* view) {
  const GdkRGBA background = theme_background(desktop_prefers_dark());
  webkit_web_view_set_background_color(view, &background);
  gchar* colour = gdk_rgba_to_string(&background);
  const std::string css = std::string("window { background-color: ") + colour + "; }";
  g_free(colour);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  // The style context takes its own reference to the provider, so the local one is released.
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                 GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

}  // namespace zelto::desktop
