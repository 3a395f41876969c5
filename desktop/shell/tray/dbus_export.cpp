/*
 * Parses one introspection document and registers its first interface at a path on a connection.
 * It returns the registration id, or 0 with the GLib error text copied into error.
 */
#include "desktop/shell/tray/dbus_export.h"

namespace zelto::desktop {

guint export_dbus_object(GDBusConnection* bus, const char* path, const char* introspection_xml,
                         const GDBusInterfaceVTable& vtable, gpointer self, std::string& error) {
  GError* failure = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml, &failure);
  // When parsing fails, node is null and failure is set, so registration is skipped and the id
  // stays 0.
  guint id = node == nullptr ? 0
                             : g_dbus_connection_register_object(bus, path, node->interfaces[0], &vtable,
                                                                 self, nullptr, &failure);
  if (node != nullptr) g_dbus_node_info_unref(node);  // the registration keeps its own reference
  if (id == 0) {
    error = failure->message;
    g_error_free(failure);
  }
  return id;
}

}  // namespace zelto::desktop
