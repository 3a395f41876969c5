/*
 * Publishes the tray icon as a StatusNotifierItem. start exports the object, claims a per-process
 * bus name and watches for a StatusNotifierWatcher; each time one appears, the name is registered
 * with it asynchronously. Registration outcomes go to handlers_.registration. Host clicks get an
 * empty reply at once and reach handlers_.click on the main loop. Properties are built on demand
 * from the item's fields. set_tooltip_text emits NewToolTip so hosts read ToolTip again.
 * cancellable_ keeps a pending registration reply from being reported after the destructor has
 * cancelled it.
 */
#include "desktop/shell/tray/status_notifier_item.h"

#include <unistd.h>

#include <optional>

#include "desktop/shell/host/callback_guard.h"
#include "desktop/shell/host/main_thread.h"
#include "desktop/shell/tray/dbus_export.h"

namespace zelto::desktop {
namespace {

// Used both as the watched bus name and as the interface name of the register call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// An empty a(iiay) array for pixmap properties that have no image.
GVariant* no_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

// Moves each RGBA pixel's alpha to the front; for example, bytes 10,20,30,255 become 255,10,20,30.
// width and height are copied as given.
IconPixmap icon_pixmap_from_rgba(int width, int height, const std::vector<std::uint8_t>& rgba) {
  IconPixmap icon{width, height, {}};
  icon.argb.reserve(rgba.size());
  // The i + 3 bound keeps every read inside the buffer and drops a trailing partial pixel.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    icon.argb.insert(icon.argb.end(), {rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]});
  }
  return icon;
}

StatusNotifierItem::~StatusNotifierItem() {
  // Cancelling first makes a pending RegisterStatusNotifierItem reply finish as CANCELLED, and
  // on_registered does not report that case.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (bus_ != nullptr) {
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    if (!bus_name_.empty()) {
      // ReleaseName is sent without waiting for a reply.
      g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    g_object_unref(bus_);
  }
}

std::string StatusNotifierItem::start(GDBusConnection* bus) {
  static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
  std::string error;
  registration_ = export_dbus_object(bus, kItemPath, kIntrospection, vtable, this, error);
  if (registration_ == 0) return error;
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  // The name has the form org.kde.StatusNotifierItem-<pid>-1; for pid 4242 it is
  // org.kde.StatusNotifierItem-4242-1.
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  GError* failure = nullptr;
  // The local bus answers at once; the name must be ours before a watcher is told about it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
  if (reply == nullptr) {
    std::string message = "failed to take the bus name " + name + ": " + failure->message;
    g_error_free(failure);
    return message;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // RequestName answers 1 when the name is newly owned and 4 when it is already ours; any other
  // answer means another connection holds it.
  if (result != 1 && result != 4) return "the bus name " + name + " belongs to another program";
  bus_name_ = name;
  // GLib calls one of the two handlers soon after the watch starts, and on_watcher_vanished counts
  // on that first call to report that no watcher is present.
  watch_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          on_watcher_appeared, on_watcher_vanished, this, nullptr);
  return {};
}

void StatusNotifierItem::set_tooltip_text(const std::string& text) {
  // Unchanged text sends no signal.
  if (text == tooltip_text_) return;
  tooltip_text_ = text;
  if (bus_ != nullptr && registration_ != 0) {
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip",
                                  nullptr, nullptr);
  }
}

// Runs for the first watcher and again for each one that appears later, so the item registers
// again after a watcher restarts.
void StatusNotifierItem::on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*,
                                             gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  // Marks the first watch answer as given, so a later vanish is not reported.
  item->watcher_seen_ = true;
  g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", item->bus_name_.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, item->cancellable_, on_registered, item);
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  // Only the first answer of the watch tells that there is none yet; a watcher that goes away later is
  // waited for quietly.
  if (!item->watcher_seen_) {
    item->watcher_seen_ = true;
    run_guarded("tray registration", [item] {
      item->handlers_.registration(
          "no StatusNotifierWatcher on the session bus (the tray appears once one starts)");
    });
  }
}

// Reports success as an empty string and failure with the watcher's message. A cancelled call is
// not reported, since it comes from the destructor.
void StatusNotifierItem::on_registered(GObject* bus, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  const bool registered = reply != nullptr;
  const bool cancelled = !registered && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  run_guarded("tray registration", [&] {
    const std::string failure =
        registered ? std::string()
                   : "registering with the StatusNotifierWatcher failed: " + std::string(error->message);
    if (!cancelled) static_cast<StatusNotifierItem*>(self)->handlers_.registration(failure);
  });
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) g_error_free(error);
}

// Every method, including Scroll and unknown ones, gets an empty reply first. Only the three click
// methods are forwarded, and their coordinates are not read.
void StatusNotifierItem::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                                        gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  std::optional<Click> click;
  if (g_strcmp0(method, "Activate") == 0) {
    click = Click::Activate;
  } else if (g_strcmp0(method, "SecondaryActivate") == 0) {
    click = Click::SecondaryActivate;
  } else if (g_strcmp0(method, "ContextMenu") == 0) {
    click = Click::ContextMenu;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The task holds item as a raw pointer, so the item must outlive it.
  if (click) post_to_main([item, kind = *click] { item->handlers_.click(kind); });
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                              const gchar* property, GError**, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  const std::string_view name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(item->id_.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "ItemIsMenu")
    return g_variant_new_boolean(FALSE);  // a left click activates, the menu is on the right
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  if (name == "IconPixmap") {
    // The element size of 1 makes every byte one element of the ay.
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item->icon_.argb.data(), item->icon_.argb.size(), 1);
    GVariant* pixmap = g_variant_new("(ii@ay)", item->icon_.width, item->icon_.height, bytes);
    // A one-element array, so hosts get only the size the item was built with.
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
  }
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
  if (name == "Title") return g_variant_new_string(item->title_.c_str());
  // No icon of its own: hosts show the item's icon beside it.
  if (name == "ToolTip") {
    // The tuple is icon name, pixmaps, heading and body: title_ is the heading and tooltip_text_
    // the body.
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), item->title_.c_str(),
                         item->tooltip_text_.c_str());
  }
  return g_variant_new_string("");  // IconThemePath and the icon names: none
}

}  // namespace zelto::desktop
