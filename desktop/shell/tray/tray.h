// The notification-area icon "main_tray" and its menu (show, hide, separator, quit) in the current language.
// A left click brings window "main" forward; "quit" asks the service to stop the VPN and ends the program.
// The item's title is the product's name; its tooltip tells the VPN's state, read from the service every few
// seconds once a notification-area host has the item.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/bridge/app_handle.h"
#include "desktop/shell/tray/dbus_menu.h"
#include "desktop/shell/tray/status_notifier_item.h"

namespace zelto::desktop {

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};

// The menu with the current locale's texts.
std::vector<MenuEntry> build_tray_menu();

// Handlers of the tray's events, on the main loop.
void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event);
void on_tray_menu_event(AppHandle& app, const std::string& id);

class Tray {
 public:
  static constexpr const char* kId = "main_tray";

  explicit Tray(AppHandle& app);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // create_tray: the menu and the icon on the session bus. Returns an error text when they cannot be put
  // there; otherwise `first_registration` later gets the outcome of the first registration with a
  // notification-area host's watcher (empty: registered). Without a watcher the item waits and registers once
  // one appears.
  std::string create(GDBusConnection* bus, std::function<void(const std::string& error)> first_registration);

  // update_tray_menu_for_locale: replaces the menu with one in the current language.
  void update_menu_for_locale();

 private:
  void on_registration(const std::string& error);
  // From the first registration with a host on: the VPN's state every kStatePollSeconds.
  void start_polling();
  // Asks the service for the VPN's state on a worker, unless an answer is still awaited.
  void poll_state();
  void show_state();

  static constexpr guint kStatePollSeconds = 3;

  AppHandle& app_;
  DbusMenu menu_;
  std::unique_ptr<StatusNotifierItem> item_;
  std::function<void(const std::string&)> first_registration_;
  bool reported_ = false;
  bool initialized_ = false;
  guint poll_source_ = 0;
  bool poll_in_flight_ = false;
  std::optional<std::string> state_;  // none: the service did not answer
  // Answers from the workers reach the tray only while it exists (checked on the main thread).
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zelto::desktop
