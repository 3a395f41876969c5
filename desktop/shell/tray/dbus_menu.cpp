/*
 * Serves a flat tray menu over D-Bus in the dbusmenu shape: a root numbered 0 whose children are
 * the current entries, each numbered by set_entries. Host calls arrive at on_method_call, which
 * runs answer_method under a guard and replies with a Failed error if the guard reports failure.
 * answer_method reads items through find, properties and layout. A click gets its answer at once,
 * and the owner's callback runs later on the main loop through post_to_main. Before export_on
 * succeeds, set_entries only bumps the revision and sends no signal.
 */
#include "desktop/shell/tray/dbus_menu.h"

#include <algorithm>

#include "desktop/shell/host/callback_guard.h"
#include "desktop/shell/host/main_thread.h"
#include "desktop/shell/tray/dbus_export.h"

namespace zelto::desktop {
namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";
// Declares the four properties served by on_get_property, the methods dispatched in answer_method,
// and the signals hosts subscribe to. Of those signals, this code emits only LayoutUpdated.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// dbusmenu labels mark mnemonics with "_"; a literal underscore is written twice.
std::string escaped_label(const std::string& label) {
  std::string out;
  for (char ch : label) {
    out += ch;
    // Every underscore is doubled, so "A_B" becomes "A__B" and no label carries a mnemonic.
    if (ch == '_') out += '_';
  }
  return out;
}

// Tells whether name is in the requested list. A null or empty list means every property, and
// GetProperty relies on this by passing null.
bool wanted(GVariant* names, const char* name) {
  if (names == nullptr || g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  const gchar* each = nullptr;
  g_variant_iter_init(&iter, names);
  // "&s" borrows each string from names without copying it, so each is valid only while names
  // lives.
  while (g_variant_iter_next(&iter, "&s", &each)) {
    if (g_strcmp0(each, name) == 0) return true;
  }
  return false;
}

}  // namespace

DbusMenu::~DbusMenu() {
  // registration_ is nonzero only after a successful export_on, which also sets bus_, so
  // unregistering happens before the connection reference is dropped.
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

std::string DbusMenu::export_on(GDBusConnection* bus, const char* path) {
  static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
  std::string error;
  registration_ = export_dbus_object(bus, path, kIntrospection, vtable, this, error);
  // On failure bus_ stays null, so set_entries sends no signal and the destructor has nothing to
  // release.
  if (registration_ == 0) return error;
  // Holds its own reference to the connection for signals and unregistering; the destructor drops
  // it.
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  path_ = path;
  return {};
}

void DbusMenu::set_entries(const std::vector<MenuEntry>& entries) {
  items_.clear();
  // Numbers keep rising across calls and are never reused. A first menu of four entries gets 1 to
  // 4 and the next one 5 to 8, so an Event naming 2 after the swap finds no item and is rejected.
  for (const auto& entry : entries) items_.push_back({next_number_++, entry});
  ++revision_;
  if (bus_ != nullptr) {
    // Parent 0 tells hosts that everything below the root changed, so they fetch the layout again
    // with the new revision.
    g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
  }
}

// Linear search over the entries. The pointer points into items_ and is valid only until the next
// set_entries.
const DbusMenu::Item* DbusMenu::find(std::int32_t number) const {
  auto it = std::find_if(items_.begin(), items_.end(),
                         [number](const Item& item) { return item.number == number; });
  return it == items_.end() ? nullptr : &*it;
}

// Builds the a{sv} map for one item, filtered by names. The root gets only children-display, so
// hosts treat it as a submenu. A separator gets only its type, and any other entry gets label,
// enabled and visible.
GVariant* DbusMenu::properties(const Item* item, GVariant* names) const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name)) {
      g_variant_builder_add(&builder, "{sv}", name, value);
    } else {
      // An unwanted value is still a floating reference; sinking it and then unreffing frees it.
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (item == nullptr) {
    add("children-display", g_variant_new_string("submenu"));
  } else if (item->entry.separator) {
    add("type", g_variant_new_string("separator"));
  } else {
    // The temporary from escaped_label lives to the end of the full expression, and
    // g_variant_new_string copies the text.
    add("label", g_variant_new_string(escaped_label(item->entry.label).c_str()));
    add("enabled", g_variant_new_boolean(item->entry.enabled));
    add("visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&builder);
}

// Only the root lists children, and each child is laid out without children of its own. The tree
// is therefore one level deep whatever recursionDepth asks, and a request for a single entry
// returns it childless.
GVariant* DbusMenu::layout(const Item* item, bool with_children, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (item == nullptr && with_children) {
    for (const auto& child : items_) g_variant_builder_add(&children, "v", layout(&child, false, names));
  }
  return g_variant_new("(i@a{sv}av)", item == nullptr ? 0 : item->number, properties(item, names), &children);
}

// Returns false only for an unknown number, which callers turn into an error. Other events such as
// hovered, and clicks on separators or disabled entries, are accepted and do nothing.
bool DbusMenu::click(std::int32_t number, const gchar* event) {
  const Item* item = find(number);
  if (item == nullptr) return false;
  if (g_strcmp0(event, "clicked") == 0 && !item->entry.separator && item->entry.enabled) {
    // Answer the host first: the handler may block the main loop (the stop call before quitting).
    post_to_main([this, id = item->entry.id] { on_click_(id); });
  }
  return true;
}

void DbusMenu::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  // When run_guarded reports a failure, the call still gets an error reply carrying the method
  // name, so the host is not left waiting.
  if (!run_guarded("menu call", [&] { answer_method(method, parameters, invocation, self); })) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", method);
  }
}

void DbusMenu::answer_method(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer self) {
  // self is the DbusMenu that export_on passed to export_dbus_object.
  auto* menu = static_cast<DbusMenu*>(self);
  auto unknown_item = [invocation](std::int32_t number) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                               ("no menu item " + std::to_string(number)).c_str());
  };
  if (g_strcmp0(method, "GetLayout") == 0) {
    std::int32_t parent = 0, depth = 0;
    GVariant* names = nullptr;
    // "@as" hands back a new reference to the names array; it is released at the end of this
    // branch.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    // Parent 0 is the root; any other number must name a current entry.
    const Item* item = parent == 0 ? nullptr : menu->find(parent);
    if (parent != 0 && item == nullptr) {
      unknown_item(parent);
    } else {
      // Depth 0 asks for the item alone; any nonzero depth includes the root's children.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", menu->revision_,
                                                                      menu->layout(item, depth != 0, names)));
    }
    g_variant_unref(names);
  } else if (g_strcmp0(method, "GetGroupProperties") == 0) {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    auto add = [&](const Item* item) {
      g_variant_builder_add(&out, "(i@a{sv})", item == nullptr ? 0 : item->number,
                            menu->properties(item, names));
    };
    // An empty ids list returns every entry but not the root. In a non-empty list, unknown numbers
    // are skipped rather than reported, and 0 stands for the root.
    if (g_variant_n_children(ids) == 0) {
      for (const auto& item : menu->items_) add(&item);
    } else {
      for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
        std::int32_t number = 0;
        g_variant_get_child(ids, i, "i", &number);
        if (number == 0) {
          add(nullptr);
        } else if (const Item* item = menu->find(number)) {
          add(item);
        }
      }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (g_strcmp0(method, "GetProperty") == 0) {
    std::int32_t number = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &number, &name);
    const Item* item = number == 0 ? nullptr : menu->find(number);
    // all is sunk into a full reference so it can be unreffed after the lookup. An unknown item
    // leaves it null, which ends in the InvalidArgs reply.
    GVariant* all =
        number != 0 && item == nullptr ? nullptr : g_variant_ref_sink(menu->properties(item, nullptr));
    // Gives a new reference, or null for a name the item lacks, such as label on a separator.
    GVariant* value = all != nullptr ? g_variant_lookup_value(all, name, nullptr) : nullptr;
    if (value == nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "no such menu item property");
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    }
    if (all != nullptr) g_variant_unref(all);
  } else if (g_strcmp0(method, "Event") == 0) {
    std::int32_t number = 0;
    const gchar* event = nullptr;
    // Passing null for data and timestamp skips them.
    g_variant_get(parameters, "(i&svu)", &number, &event, nullptr, nullptr);
    if (menu->click(number, event)) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      unknown_item(number);
    }
  } else if (g_strcmp0(method, "EventGroup") == 0) {
    GVariantIter* events = nullptr;
    // Each event is handled like Event; numbers of unknown items are collected into idErrors
    // instead of failing the call.
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::int32_t number = 0;
    const gchar* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &number, &event, nullptr, nullptr)) {
      if (!menu->click(number, event)) g_variant_builder_add(&errors, "i", number);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
  } else if (g_strcmp0(method, "AboutToShow") == 0) {
    // Always answers that no update is needed, because changes are pushed with LayoutUpdated.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (g_strcmp0(method, "AboutToShowGroup") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@ai [], @ai [])"));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
  }
}

// Fixed answers: version 3, left-to-right, normal status, and an empty string array for the one
// remaining declared property.
GVariant* DbusMenu::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError**, gpointer) {
  if (g_strcmp0(property, "Version") == 0) return g_variant_new_uint32(3);
  if (g_strcmp0(property, "TextDirection") == 0) return g_variant_new_string("ltr");
  if (g_strcmp0(property, "Status") == 0) return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

}  // namespace zelto::desktop
