// The running program: single-instance GTK application, window "main" with the web view, the bridge, and the
// exit path (every exit through the run loop asks the service to stop the VPN first).
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <thread>

#include "desktop/shell/bridge/app_handle.h"
#include "desktop/shell/bridge/bridge.h"
#include "desktop/shell/bridge/events.h"
#include "desktop/shell/bridge/http_plugin.h"
#include "desktop/shell/host/desktop_settings.h"
#include "desktop/shell/host/main_thread.h"
#include "desktop/shell/host/manifest.h"
#include "desktop/shell/host/service_listener.h"
#include "desktop/shell/host/window.h"
#include "desktop/shell/log_upload/log_upload_queue.h"
#include "desktop/shell/tray/tray.h"
#include "desktop/shell/updater/updater.h"

namespace zelto::desktop {

class DesktopApp {
 public:
  DesktopApp(AppContext context, bool minimized);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Runs until an exit request; returns its code. A second start hands over to the first and returns 0.
  int run(const char* program);

 private:
  static void on_startup(GApplication*, gpointer self);
  static void on_activate(GApplication*, gpointer self);
  static gboolean on_close(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_signal(gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);

  void build_window();
  void setup_app();
  void tray_init_task();
  void on_second_instance();
  void request_exit(int code);
  void cancel_work_in_flight();
  std::string own_origin() const;

  AppContext context_;
  bool minimized_;
  GtkApplication* app_;
  bool set_up_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
  Workers workers_;
  ServiceListenerCheck service_listener_{settings::kServiceUid};
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<EventHub> events_;
  std::unique_ptr<HttpPlugin> http_;
  std::unique_ptr<AppHandle> handle_;
  std::unique_ptr<Bridge> bridge_;
  std::shared_ptr<UpdateManager> updates_;
  std::shared_ptr<LogUploadQueue> log_uploads_;
  std::unique_ptr<Tray> tray_;
  // The exit's stop call; joined before anything it reaches goes away.
  std::thread exit_stop_;
};

// The program's entry: logging, the context thread, the application. Returns the process's exit code.
int desktop_main(int argc, char** argv);

}  // namespace zelto::desktop
