#!/usr/bin/env python3
"""Stand-in org.kde.StatusNotifierWatcher on the session bus, as a notification-area host runs it.

Records every item registration (the name the item gave and the caller's unique name) and, as a host listening
for menu and tooltip changes, every dbusmenu LayoutUpdated and every NewToolTip signal, as JSON lines in the file
given with --log. Prints "ready" once it owns the watcher's name.
"""
import argparse
import json

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.log = log
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append(str(service))
        with open(self.log, "a") as f:
            f.write(json.dumps({"service": str(service), "sender": str(sender)}) + "\n")
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, args.log)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)

    def layout_updated(revision, parent, sender=None):
        with open(args.log, "a") as f:
            f.write(json.dumps({"layout_updated": int(revision), "parent": int(parent), "sender": str(sender)}) + "\n")

    bus.add_signal_receiver(layout_updated, signal_name="LayoutUpdated", dbus_interface="com.canonical.dbusmenu",
                            sender_keyword="sender")

    def new_tooltip(sender=None):
        with open(args.log, "a") as f:
            f.write(json.dumps({"new_tooltip": True, "sender": str(sender)}) + "\n")

    bus.add_signal_receiver(new_tooltip, signal_name="NewToolTip", dbus_interface="org.kde.StatusNotifierItem",
                            sender_keyword="sender")
    print("ready", flush=True)
    GLib.MainLoop().run()
    del watcher, name


if __name__ == "__main__":
    main()
