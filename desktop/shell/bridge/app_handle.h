// What commands and plug-ins may reach of the running program (the "application handle").
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace zelto::desktop {

struct AppContext;
class MainWindow;
class Workers;
class EventHub;
class HttpPlugin;
class UpdateManager;
class LogUploadQueue;
class ServiceListenerCheck;

// One call's single answer. The bridge's implementation rejects a call that is dropped unanswered.
class CallReply {
 public:
  virtual ~CallReply() = default;
  // The answer as JSON text.
  virtual void resolve_json_text(const std::string& text) = 0;
  virtual void reject(const std::string& message) = 0;

  void resolve(const nlohmann::json& value) { resolve_json_text(dump(value)); }
  // For answers whose key order is part of their form.
  void resolve_ordered(const nlohmann::ordered_json& value) { resolve_json_text(dump(value)); }

 private:
  template <typename Json>
  static std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
};
using ReplyPtr = std::shared_ptr<CallReply>;

struct AppHandle {
  const AppContext& context;
  MainWindow& window;
  Workers& workers;
  EventHub& events;
  HttpPlugin& http;
  // Every call to the service goes only to a listener of the service's account.
  ServiceListenerCheck& service_listener;
  // The exit path: log, hide the window, stop call to the service off the main thread, then end the run loop
  // with the code.
  std::function<void(int)> request_exit;
  // Rebuilds the tray menu in the current language; empty while there is no tray.
  std::function<void()> locale_changed;
  // The updater; shared with the manual checks under way, which may outlive the handle at exit.
  std::shared_ptr<UpdateManager> updates;
  // The log uploads; shared with their workers like the updater.
  std::shared_ptr<LogUploadQueue> log_uploads;
  // Set once an exit is under way: the window stays hidden until the program ends.
  bool exiting = false;
};

}  // namespace zelto::desktop
