// A notification-area icon of our own: an org.kde.StatusNotifierItem object on the session bus under the bus
// name org.kde.StatusNotifierItem-<pid>-1, registered with the org.kde.StatusNotifierWatcher whenever one is
// on the bus (also one that appears later or comes back). Its menu is a DbusMenu at kMenuPath.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelto::desktop {

// An icon as the item hands it to hosts: ARGB32, each pixel's bytes in the order A, R, G, B.
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};
// From tightly packed RGBA rows.
IconPixmap icon_pixmap_from_rgba(int width, int height, const std::vector<std::uint8_t>& rgba);

class StatusNotifierItem {
 public:
  static constexpr const char* kItemPath = "/StatusNotifierItem";
  static constexpr const char* kMenuPath = "/MenuBar";

  enum class Click { Activate, SecondaryActivate, ContextMenu };
  struct Handlers {
    std::function<void(Click)> click;  // on the main loop, after the host's call has been answered
    // Outcome of each registration with a watcher: empty, or the reason it failed (also "no watcher").
    std::function<void(const std::string& error)> registration;
  };

  // `title`: the item's name as hosts show it (also the tooltip's heading).
  StatusNotifierItem(std::string id, std::string title, IconPixmap icon, Handlers handlers)
      : id_(std::move(id)),
        title_(std::move(title)),
        icon_(std::move(icon)),
        handlers_(std::move(handlers)) {}
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Exports the item and its bus name and starts watching for a watcher. Error text, empty on success.
  std::string start(GDBusConnection* bus);

  // The tooltip's text under the title; hosts are told when it changes.
  void set_tooltip_text(const std::string& text);

 private:
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer self);

  std::string id_;
  std::string title_;
  std::string tooltip_text_;
  IconPixmap icon_;
  Handlers handlers_;
  std::string bus_name_;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  guint watch_ = 0;
  bool watcher_seen_ = false;
  GCancellable* cancellable_ = g_cancellable_new();
};

}  // namespace zelto::desktop
