// A menu exported over D-Bus in the com.canonical.dbusmenu form that notification-area hosts read for a
// StatusNotifierItem: item 0 is the root, its children the entries. Replacing the menu gives every entry a
// new number and bumps the layout revision, so a host's click on an entry of an old menu is ignored.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelto::desktop {

struct MenuEntry {
  std::string id;  // the program's item id; empty for a separator
  std::string label;
  bool separator = false;
  bool enabled = true;
};

class DbusMenu {
 public:
  // Called on the main loop, after the host's call has been answered, with the clicked entry's id.
  using ClickFn = std::function<void(const std::string& id)>;
  explicit DbusMenu(ClickFn on_click) : on_click_(std::move(on_click)) {}
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // Error text, empty on success.
  std::string export_on(GDBusConnection* bus, const char* path);
  // Replaces the whole menu.
  void set_entries(const std::vector<MenuEntry>& entries);

 private:
  struct Item {
    std::int32_t number;
    MenuEntry entry;
  };
  static void answer_method(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                            gpointer self);
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer);

  const Item* find(std::int32_t number) const;
  GVariant* properties(const Item* item, GVariant* names) const;  // item null: the root
  GVariant* layout(const Item* item, bool with_children, GVariant* names) const;
  bool click(std::int32_t number, const gchar* event);

  ClickFn on_click_;
  std::vector<Item> items_;
  std::int32_t next_number_ = 1;
  std::uint32_t revision_ = 1;
  GDBusConnection* bus_ = nullptr;
  std::string path_;
  guint registration_ = 0;
};

}  // namespace zelto::desktop
