/*
 * Connects the app to the tray. It builds the menu from the current locale's texts, creates and
 * starts the StatusNotifierItem, and maps its clicks and menu picks onto window and exit actions.
 * Once a watcher accepts the item, it keeps the tooltip on the VPN state by polling the service
 * every kStatePollSeconds. Each fetch runs on app_.workers and its result returns through
 * post_to_main, where alive_ decides whether it is still used. first_registration_ receives only
 * the first registration outcome.
 */
#include "desktop/shell/tray/tray.h"

#include "desktop/shell/host/i18n.h"
#include "desktop/shell/host/log.h"
#include "desktop/shell/host/main_thread.h"
#include "desktop/shell/host/manifest.h"
#include "desktop/shell/host/window.h"
#include "desktop/shell/tray/connection_state.h"

namespace zelto::desktop {

// The ids here are the ones on_tray_menu_event matches; the separator row has an empty id and
// label.
std::vector<MenuEntry> build_tray_menu() {
  const i18n::TrayTexts& texts = i18n::get_locale_resource().tray;
  return {
      {"show_window", texts.show_window},
      {"hide_window", texts.hide_window},
      {"", "", true},
      {"quit", texts.quit},
  };
}

void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event) {
  // Only a left release shows the window. Middle and right, which Tray maps from SecondaryActivate
  // and ContextMenu, do nothing here.
  if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
      event.state == MouseButtonState::Up) {
    if (app.exiting) return log_debug(target::kTray, "Tray click while exiting: the window stays hidden");
    app.window.show();
  }
}

void on_tray_menu_event(AppHandle& app, const std::string& id) {
  if (id == "quit") {
    log_info(target::kTray, "Quit menu item clicked, stopping VPN and exiting app");
    // The exit path hides the window and makes the one stop call, off the main loop.
    app.request_exit(0);
  } else if (id == "show_window") {
    if (!app.exiting) app.window.show();
  } else if (id == "hide_window") {
    // Hiding is allowed even while exiting.
    app.window.hide();
  }
}

Tray::Tray(AppHandle& app)
    : app_(app), menu_([&app](const std::string& id) { on_tray_menu_event(app, id); }) {}

Tray::~Tray() {
  if (poll_source_ != 0) g_source_remove(poll_source_);
}

std::string Tray::create(GDBusConnection* bus,
                         std::function<void(const std::string& error)> first_registration) {
  first_registration_ = std::move(first_registration);
  menu_.set_entries(build_tray_menu());
  if (std::string error = menu_.export_on(bus, StatusNotifierItem::kMenuPath); !error.empty()) return error;
  const AppIcon& icon = app_.context.default_window_icon;
  StatusNotifierItem::Handlers handlers{
      [this](StatusNotifierItem::Click click) {
        // A host's activation is the left button's release; the other two stand for the middle and right.
        TrayIconEvent event;
        event.button = click == StatusNotifierItem::Click::Activate            ? MouseButton::Left
                       : click == StatusNotifierItem::Click::SecondaryActivate ? MouseButton::Middle
                                                                               : MouseButton::Right;
        on_tray_icon_event(app_, event);
      },
      [this](const std::string& error) { on_registration(error); }};
  item_ = std::make_unique<StatusNotifierItem>(kId, app_.context.product_name,
                                               icon_pixmap_from_rgba(icon.width, icon.height, icon.rgba),
                                               std::move(handlers));
  // Sets the tooltip from state_ before the item is started, so hosts have text from the start.
  show_state();
  return item_->start(bus);
}

void Tray::start_polling() {
  // A later successful registration does not add a second timer.
  if (poll_source_ != 0) return;
  // Polls at once instead of waiting a whole period.
  poll_state();
  poll_source_ = g_timeout_add_seconds(
      kStatePollSeconds,
      +[](gpointer self) -> gboolean {
        static_cast<Tray*>(self)->poll_state();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void Tray::poll_state() {
  // At most one fetch runs at a time; a tick that comes while one is running is skipped.
  if (poll_in_flight_) return;
  std::weak_ptr<bool> alive = alive_;
  poll_in_flight_ = app_.workers.post("tray-status", [this, alive] {
    // fetch_vpn_state blocks on the worker for up to 1 s; only its result crosses to the main
    // loop.
    post_to_main([this, alive, state = fetch_vpn_state(app_.service_listener)] {
      // Once the Tray and its alive_ token are gone, the answer is dropped before any member is
      // touched.
      if (alive.expired()) return;
      poll_in_flight_ = false;
      state_ = state;
      show_state();
    });
  });
}

void Tray::show_state() {
  if (item_) item_->set_tooltip_text(connection_text(i18n::get_current_locale(), state_));
}

void Tray::on_registration(const std::string& error) {
  // With a host to show it, the tooltip follows the VPN's state from now on.
  if (error.empty()) start_polling();
  if (error.empty() && !initialized_) {
    initialized_ = true;
    log_info(target::kTray, "System tray initialized");
  } else if (error.empty()) {
    log_debug(target::kTray, "Tray registered again with a new StatusNotifierWatcher");
  } else if (reported_) {
    log_warn(target::kTray, "Tray not registered: " + error);
  }
  if (!reported_) {
    reported_ = true;
    first_registration_(error);
  }
}

void Tray::update_menu_for_locale() {
  // Rebuilding gives every entry a new number, and show_state writes the tooltip again in the new
  // locale.
  menu_.set_entries(build_tray_menu());
  show_state();
  log_debug(target::kTray, "Tray menu updated for locale: " + i18n::get_current_locale());
}

}  // namespace zelto::desktop
