#include "desktop/shell/host/window_theme.h"

#include <string>

#include "desktop/shell/host/callback_guard.h"

namespace zelto::desktop {
namespace {

constexpr const char* kFirstFrameHandler = "zeltoFirstFrame";
// Once the document is parsed, two animation frames later the first frame with its content is on screen.
constexpr const char* kFirstFrameScript = R"js((function () {
  function report() {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        window.webkit.messageHandlers.zeltoFirstFrame.postMessage('');
      });
    });
  }
  if (document.readyState !== 'loading') report();
  else document.addEventListener('readystatechange', report, { once: true });
})();)js";

struct FirstFrameWait {
  std::function<void()> ready;
  WebKitUserContentManager* content = nullptr;
  gulong message_handler = 0;
};

}  // namespace

bool desktop_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme,
               nullptr);
  const std::string name = theme != nullptr ? theme : "";
  g_free(theme);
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
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                 GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

void on_first_frame(WebKitWebView* view, WebKitUserContentManager* content, std::function<void()> ready) {
  auto* wait = new FirstFrameWait{std::move(ready), WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content)), 0};
  // The wait lives as long as the view; its signal ends with it.
  g_object_set_data_full(G_OBJECT(view), "zelto-first-frame", wait, [](gpointer data) {
    auto* wait = static_cast<FirstFrameWait*>(data);
    g_signal_handler_disconnect(wait->content, wait->message_handler);
    g_object_unref(wait->content);
    delete wait;
  });
  webkit_user_content_manager_register_script_message_handler(content, kFirstFrameHandler);
  wait->message_handler =
      g_signal_connect(content, (std::string("script-message-received::") + kFirstFrameHandler).c_str(),
                       G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
                         auto* wait = static_cast<FirstFrameWait*>(data);
                         // Only the first report counts (a reload reports again).
                         if (auto ready = std::move(wait->ready)) {
                           wait->ready = nullptr;
                           run_guarded("first frame", ready);
                         }
                       }),
                       wait);
  WebKitUserScript* script =
      webkit_user_script_new(kFirstFrameScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace zelto::desktop
