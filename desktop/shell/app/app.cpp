#include "desktop/shell/app/app.h"

#include <glib-unix.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

#include "desktop/shell/bridge/grant.h"
#include "desktop/shell/bridge/plugins.h"
#include "desktop/shell/bridge/service_call.h"
#include "desktop/shell/host/callback_guard.h"
#include "desktop/shell/host/desktop_settings.h"
#include "desktop/shell/host/input_method.h"
#include "desktop/shell/host/log.h"
#include "desktop/shell/host/scheme.h"
#include "desktop/shell/host/window_theme.h"

namespace zelto::desktop {

DesktopApp::DesktopApp(AppContext context, bool minimized)
    : context_(std::move(context)),
      minimized_(minimized),
      app_(gtk_application_new(context_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS)) {
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
}

DesktopApp::~DesktopApp() {
  if (exit_stop_.joinable()) exit_stop_.join();
  cancel_work_in_flight();
  if (updates_) updates_->stop();
  tray_.reset();
  bridge_.reset();
  g_object_unref(app_);
}

std::string DesktopApp::own_origin() const {
  if (settings::kDevServer) {
    std::string url = context_.dev_url;
    return url.ends_with('/') ? url.substr(0, url.size() - 1) : url;
  }
  return kAppOrigin;
}

int DesktopApp::run(const char* program) {
  // The program reads its own switch; GApplication gets no arguments to refuse.
  char* argv[] = {const_cast<char*>(program), nullptr};
  int status = g_application_run(G_APPLICATION(app_), 1, argv);
  return status != 0 ? status : exit_code_;
}

void DesktopApp::on_startup(GApplication* application, gpointer self) {
  // Without its window the program has nothing to show: it ends.
  if (!run_guarded("start-up", [self] { static_cast<DesktopApp*>(self)->build_window(); })) {
    static_cast<DesktopApp*>(self)->exit_code_ = 1;
    g_application_quit(application);
  }
}

void DesktopApp::on_activate(GApplication*, gpointer self) {
  auto* app = static_cast<DesktopApp*>(self);
  if (!app->window_) return;  // start-up failed
  run_guarded("activation", [app] {
    if (!app->set_up_) {
      app->set_up_ = true;
      app->setup_app();
    } else {
      app->on_second_instance();
    }
  });
}

void DesktopApp::build_window() {
  const char* data_home = g_get_user_data_dir();
  const char* cache_home = g_get_user_cache_dir();
  gchar* data_dir = g_build_filename(data_home, context_.identifier.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(cache_home, context_.identifier.c_str(), nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_app_scheme(web_context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(web_context);
  WebKitSettings* view_settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(view_settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);

  // The manifest's icon serves every window without one of its own.
  const AppIcon& icon = context_.default_window_icon;
  GBytes* icon_bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* icon_pixbuf = gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                     icon.height, icon.width * 4);
  gtk_window_set_default_icon(icon_pixbuf);
  g_object_unref(icon_pixbuf);
  g_bytes_unref(icon_bytes);

  // The window's class (WM_CLASS) is the application id, as the desktop entry's name and StartupWMClass are,
  // so docks that match windows by class show the program's icon. GTK's start-up sets its own; this one comes
  // after.
  gdk_set_program_class(context_.identifier.c_str());
  window_ = std::make_unique<MainWindow>(app_, context_.window, GTK_WIDGET(view_));
  paint_theme_background(window_->gtk(), view_);
  g_signal_connect(window_->gtk(), "delete-event", G_CALLBACK(on_close), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);

  events_ = std::make_unique<EventHub>(
      [view = view_](const std::string& script) { Bridge::run_script(view, script); });
  http_ = std::make_unique<HttpPlugin>(workers_, service_listener_);
  updates_ = std::make_shared<UpdateManager>(updater_config(context_));
  log_uploads_ = std::make_shared<LogUploadQueue>();
  handle_ = std::unique_ptr<AppHandle>(new AppHandle{context_,
                                                     *window_,
                                                     workers_,
                                                     *events_,
                                                     *http_,
                                                     service_listener_,
                                                     [this](int code) { request_exit(code); },
                                                     {},
                                                     updates_,
                                                     log_uploads_});
  bridge_ = std::make_unique<Bridge>(content, view_, *handle_, own_origin());
  g_object_unref(content);

  for (int signal : {SIGTERM, SIGINT}) g_unix_signal_add(signal, on_signal, this);
  // The run loop ends only through an exit request, never because the last window went away.
  g_application_hold(G_APPLICATION(app_));
  if (g_application_get_dbus_connection(G_APPLICATION(app_)) == nullptr) {
    log_warn(target::kMain, "no session bus: a second start will not find this instance");
  }
  // The page loads while the window is still hidden, so it is ready when shown.
  webkit_web_view_load_uri(view_, (own_origin() + "/").c_str());
}

void DesktopApp::setup_app() {
  log_info(target::kWindow, std::string("Startup mode: ") + (minimized_ ? "minimized" : "normal"));
  if (!minimized_ && window_->adjust_size()) window_->show();
  // The tray lives on the session bus, which is served by the main loop: it is set up from there, next.
  post_to_main([this] { tray_init_task(); });
  updates_->start_auto_updater();
}

void DesktopApp::tray_init_task() {
  auto failed = [](const std::string& error) {
    log_error(target::kMain, "Failed to initialize tray: " + error);
  };
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  if (bus == nullptr) return failed("no session bus");
  tray_ = std::make_unique<Tray>(*handle_);
  if (std::string error = tray_->create(bus,
                                        [failed](const std::string& e) {
                                          if (!e.empty()) failed(e);
                                        });
      !error.empty()) {
    tray_.reset();
    return failed(error);
  }
  // From here on a language change relabels the menu (also while the tray waits for a watcher).
  handle_->locale_changed = [this] { tray_->update_menu_for_locale(); };
}

void DesktopApp::on_second_instance() {
  if (!exiting_) window_->bring_forward();
}

gboolean DesktopApp::on_close(GtkWidget*, GdkEvent*, gpointer self) {
  run_guarded("window close", [self] {
    static_cast<DesktopApp*>(self)->window_->hide();
    log_debug(target::kMain, "Window close requested, hiding instead");
  });
  return TRUE;
}

gboolean DesktopApp::on_signal(gpointer self) {
  run_guarded("exit signal", [self] { static_cast<DesktopApp*>(self)->request_exit(0); });
  return G_SOURCE_CONTINUE;
}

void DesktopApp::request_exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  if (handle_) handle_->exiting = true;
  exit_code_ = code;
  log_info(target::kMain, "Exit requested, stopping VPN before exit");
  // The window leaves the screen at once and stays away; the run loop goes on serving the tray and the bus.
  if (GtkWindow* window = window_ ? window_->gtk() : nullptr) {
    gtk_widget_hide(GTK_WIDGET(window));
    gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window)));
  }
  // Transfers end while the service is asked to stop, so the workers are done by the time the run loop is.
  cancel_work_in_flight();
  // One stop call, off the main thread (it may take its whole time-out); its answer ends the run loop.
  exit_stop_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "exit-stop");
    stop_vpn_before_exit(service_listener_);
    post_to_main([this] { g_application_quit(G_APPLICATION(app_)); });
  });
}

// Whatever runs on the workers (the page's requests, update checks, log uploads) stops its transfers within
// about a second; the workers are joined when the program ends.
void DesktopApp::cancel_work_in_flight() {
  if (http_) http_->cancel_all();
  if (updates_) updates_->cancel();
  if (log_uploads_) log_uploads_->cancel();
}

gboolean DesktopApp::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  gboolean handled = TRUE;
  // A decision that fails inside stops the navigation.
  if (!run_guarded("navigation policy", [&] { handled = decide_policy(view, decision, type, self); })) {
    webkit_policy_decision_ignore(decision);
  }
  return handled;
}

gboolean DesktopApp::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
  auto* app = static_cast<DesktopApp*>(self);
  auto open_outside = [](const char* uri) {
    if (uri != nullptr && grant::external_url_allowed(uri)) open_external_url(uri);
  };
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    // The main frame shows our own pages only; frames inside them may show other sites.
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
        !app->bridge_->is_own_origin(uri)) {
      webkit_policy_decision_ignore(decision);
      open_outside(uri);
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(navigation));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    open_outside(uri);
    return TRUE;
  }
  std::string_view target = uri != nullptr ? uri : "";
  if (app->bridge_->is_own_origin(uri) || target.starts_with("about:") || target.starts_with("http://") ||
      target.starts_with("https://")) {
    return FALSE;  // http(s) in the main frame is stopped at its response
  }
  webkit_policy_decision_ignore(decision);
  open_outside(uri);
  return TRUE;
}

void DesktopApp::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer) {
  run_guarded("web process end", [reason] {
    log_error(target::kMain,
              "web process terminated (reason " + std::to_string(static_cast<int>(reason)) + ")");
  });
}

namespace {

struct ContextThread {
  std::optional<AppContext> context;
  std::string error;
};

void* build_context_on_thread(void* arg) {
  auto* out = static_cast<ContextThread*>(arg);
  try {
    out->context = build_app_context();
  } catch (const std::exception& e) {
    out->error = e.what();
  }
  return nullptr;
}

bool has_minimized_switch(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minimized") == 0) return true;
  }
  return false;
}

}  // namespace

int desktop_main(int argc, char** argv) {
  LogFolder folder = compute_log_folder();
  if (std::string error = prepare_log_folder(folder); !error.empty()) {
    std::cerr << "Warning: Failed to create log directory " << folder.path.string() << ": " << error << "\n";
  }
  LogConfig config;
  if (const char* data_home = g_get_user_data_dir(); data_home != nullptr && data_home[0] == '/') {
    config.files.push_back(std::filesystem::path(data_home) / settings::kIdentifier / "logs" /
                           "zelto-desktop.log");
  }
  config.files.push_back(folder.path / "desktop.log");
  if (std::string error = process_logger().open(config); !error.empty()) {
    std::cerr << "error while building the application: logging: " << error << "\n";
    return 101;
  }

  if (use_simple_input_method_without_framework()) {
    log_info(target::kWindow, "No input method configured: using GTK's simple input context");
  }

  ContextThread result;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attributes, build_context_on_thread, &result); rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << "\n";
    return 101;
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  if (!result.context) {
    std::cerr << "the generated application context failed during creation: " << result.error << "\n";
    return 101;
  }

  DesktopApp app(std::move(*result.context), has_minimized_switch(argc, argv));
  return app.run(argv[0]);
}

}  // namespace zelto::desktop
