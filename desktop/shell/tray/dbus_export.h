// Puts an object with one D-Bus interface, given by its introspection XML, on a connection.
#pragma once

#include <gio/gio.h>

#include <string>

namespace zelto::desktop {

// The registration's id, or 0 with the reason in `error`.
guint export_dbus_object(GDBusConnection* bus, const char* path, const char* introspection_xml,
                         const GDBusInterfaceVTable& vtable, gpointer self, std::string& error);

}  // namespace zelto::desktop
