#!/usr/bin/env python3
"""A StatusNotifierItem host of the tests' own, on the session bus.

It owns org.kde.StatusNotifierWatcher (with an Introspect answer that lists
its methods, signals and properties: Qt takes a watcher without them for no
tray), waits for an item, prints the item's properties and its menu's first
entry as one JSON line, then does what the arguments ask, in order:
  activate X Y      the item's Activate(X, Y), as a host's click
  click-first       a "clicked" event on the menu's first entry
  wait MS           a pause
printing "done <step>" after each, and keeps the watcher until it is ended.
"""

import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"

INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


def say(line):
    print(line, flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Qt passes its bus name; a path alone means the sender's.
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        self.items.append((name, path))
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def values(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.values()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.values()


def plain(value):
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Int16, dbus.UInt16, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    return None


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    bus.request_name(WATCHER)
    loop = GLib.MainLoop()
    steps = sys.argv[1:]
    state = {"menu": None, "first": None}

    def report():
        if not watcher.items:
            return True
        name, path = watcher.items[0]
        item = bus.get_object(name, path)
        props = dbus.Interface(item, PROPS)
        out = {"item": name + path}
        for key in ("Menu", "ItemIsMenu", "Id", "Title"):
            try:
                out[key] = plain(props.Get(ITEM, key))
            except dbus.DBusException as error:
                out[key] = None
                out[key + "Error"] = error.get_dbus_name()
        out["entries"] = []
        if out.get("Menu") and out["Menu"] != "/NO_DBUSMENU":
            menu = dbus.Interface(bus.get_object(name, out["Menu"]), MENU)
            try:
                menu.AboutToShow(0)
            except dbus.DBusException:
                pass
            _revision, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
            for child in layout[2]:
                entry_id, entry_props = int(child[0]), child[1]
                entry = {"id": entry_id}
                for key in ("label", "type", "enabled", "visible"):
                    if key in entry_props:
                        entry[key] = plain(entry_props[key])
                out["entries"].append(entry)
            state["menu"] = menu
            visible = [e for e in out["entries"] if e.get("visible", True) and e.get("type") != "separator"]
            state["first"] = visible[0]["id"] if visible else None
        say(json.dumps(out))
        state["item"] = dbus.Interface(item, ITEM)
        GLib.idle_add(run_steps)
        return False

    def run_steps():
        while steps:
            step = steps.pop(0)
            if step == "activate":
                x, y = int(steps.pop(0)), int(steps.pop(0))
                state["item"].Activate(x, y)
            elif step == "click-first":
                if state["first"] is None:
                    say("no first entry")
                    continue
                state["menu"].Event(state["first"], "clicked", dbus.Int32(0, variant_level=1),
                                    dbus.UInt32(int(time.time()) & 0xFFFFFFFF))
            elif step == "wait":
                GLib.timeout_add(int(steps.pop(0)), run_steps)
                say("done wait")
                return False
            say("done " + step)
        return False

    GLib.timeout_add(200, report)
    loop.run()


if __name__ == "__main__":
    main()
