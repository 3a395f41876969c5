#!/usr/bin/python3
"""A stand-in for systemd-resolved's D-Bus interface on a private bus of its own.

Starts dbus-daemon with a throwaway configuration, prints the bus address as its first line, owns
org.freedesktop.resolve1 there and appends every manager call to LOG as one JSON line:
["SetLinkDNS", 7, [[2, "198.18.0.2"], [10, "fd18::2"]]]. Links answer their DNS property from the last
SetLinkDNS. Ends (with its bus) on SIGTERM. With "refuse-flush" every FlushCaches is refused with an error.

usage: resolved_stand_in.py FOLDER LOG [refuse-flush]
"""
import ipaddress
import json
import os
import signal
import subprocess
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.resolve1.Manager"
CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

folder, log_path = sys.argv[1], sys.argv[2]
refuse_flush = sys.argv[3:] == ["refuse-flush"]
socket_path = os.path.join(folder, "bus.socket")
config_path = os.path.join(folder, "bus.conf")
with open(config_path, "w") as config:
    config.write(CONFIG.format(socket=socket_path))
daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + config_path, "--print-address=1"],
                          stdout=subprocess.PIPE, text=True)
address = daemon.stdout.readline().strip()


def record(*call):
    with open(log_path, "a") as log:
        log.write(json.dumps(call) + "\n")


class Link(dbus.service.Object):
    def __init__(self, bus, index):
        super().__init__(bus, "/org/freedesktop/resolve1/link/_3%d" % index)
        self.dns = []

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if name != "DNS":
            raise dbus.exceptions.DBusException("no property " + name)
        return dbus.Array([dbus.Struct((dbus.Int32(family), dbus.Array(raw, signature="y")))
                           for family, raw in self.dns], signature="(iay)")


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/resolve1")
        self.bus = bus
        self.links = {}

    def link(self, index):
        if index not in self.links:
            self.links[index] = Link(self.bus, index)
        return self.links[index]

    @dbus.service.method(MANAGER, in_signature="i", out_signature="o")
    def GetLink(self, index):
        return self.link(int(index))._object_path

    @dbus.service.method(MANAGER, in_signature="ia(iay)")
    def SetLinkDNS(self, index, addresses):
        servers = [(int(family), bytes(raw)) for family, raw in addresses]
        self.link(int(index)).dns = servers
        record("SetLinkDNS", int(index), [[family, str(ipaddress.ip_address(raw))] for family, raw in servers])

    @dbus.service.method(MANAGER, in_signature="ia(sb)")
    def SetLinkDomains(self, index, domains):
        record("SetLinkDomains", int(index), [[str(name), bool(routing)] for name, routing in domains])

    @dbus.service.method(MANAGER, in_signature="ib")
    def SetLinkDefaultRoute(self, index, enabled):
        record("SetLinkDefaultRoute", int(index), bool(enabled))

    @dbus.service.method(MANAGER, in_signature="i")
    def RevertLink(self, index):
        self.link(int(index)).dns = []
        record("RevertLink", int(index))

    @dbus.service.method(MANAGER, in_signature="")
    def FlushCaches(self):
        record("FlushCaches")
        if refuse_flush:
            raise dbus.exceptions.DBusException("flushing refused", name="org.freedesktop.DBus.Error.AccessDenied")


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
manager = Manager(bus)
name = dbus.service.BusName("org.freedesktop.resolve1", bus)
loop = GLib.MainLoop()


def stop(*_):
    loop.quit()


signal.signal(signal.SIGTERM, stop)
print(address, flush=True)
try:
    loop.run()
finally:
    daemon.terminate()
    daemon.wait()
