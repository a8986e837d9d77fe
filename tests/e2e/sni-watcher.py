#!/usr/bin/python3
# A StatusNotifierItem watcher and host of the tests' own, as a desktop's tray
# is one: it owns org.kde.StatusNotifierWatcher on the session bus, says that a
# host is there, and prints one JSON line per event:
#   {"event": "watching"}                      once it owns the name
#   {"event": "hosted"}                        once it has a host
#   {"event": "registered", "item": "<bus name>", "path": "<object path>"}
#   {"event": "unregistered", "item": "<bus name>"}
# Qt takes a watcher for none unless it introspects with its members listed.
#   sni-watcher.py [seconds to live] [host-after MS]
#   sni-watcher.py STEP...
# With host-after it owns the watcher's name at once but has a host only MS
# milliseconds later, as a desktop whose watcher starts before its bar (KDE
# Plasma's kded5 before plasmashell; MATE's notification area, under load).
# With steps it is also the host that clicks: it waits for an item, prints the
# item's properties and its menu's entries as one JSON line (no "event" key),
# then does the steps in order, printing "done <step>" after each:
#   activate X Y      the item's Activate(X, Y), as a host's click
#   click-first       a "clicked" event on the menu's first entry
#   wait MS           a pause
#   until FILE        a pause until FILE exists (the test's go-ahead)
import json
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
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
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface" type="s" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface" type="s" direction="in"/><arg name="values" type="a{sv}" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="data" type="s" direction="out"/></method>
  </interface>
</node>
"""


def say(line):
    print(line, flush=True)


def event(**fields):
    say(json.dumps(fields))


class Watcher(dbus.service.Object):
    def __init__(self, bus, hosted=True):
        super().__init__(bus, PATH)
        self.bus = bus
        self.hosted = hosted
        # (what RegisteredStatusNotifierItems lists, bus name, object path)
        self.items = []
        bus.add_signal_receiver(self.owner_changed, signal_name="NameOwnerChanged",
                                dbus_interface="org.freedesktop.DBus", path="/org/freedesktop/DBus")

    def owner_changed(self, name, old, new):
        for entry in list(self.items):
            item = entry[0]
            if new == "" and item.split("/")[0] in (name, old):
                self.items.remove(entry)
                event(event="unregistered", item=item)
                self.StatusNotifierItemUnregistered(item)

    @dbus.service.method("org.freedesktop.DBus.Introspectable", in_signature="", out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # A bus name, or an object path on the caller's connection.
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        item = name + path if service.startswith("/") else service
        if item not in [entry[0] for entry in self.items]:
            self.items.append((item, name, path))
        event(event="registered", item=name, path=path)
        self.StatusNotifierItemRegistered(item)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    def values(self):
        return {"RegisteredStatusNotifierItems": dbus.Array([entry[0] for entry in self.items], signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(self.hosted),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.values()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.values()

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Int16, dbus.UInt16, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    return None


class Host:
    """The host's side: reads the first item and its menu, then runs the steps."""

    def __init__(self, bus, watcher, steps):
        self.bus, self.watcher, self.steps = bus, watcher, steps
        self.item = self.menu = self.first = None
        GLib.timeout_add(200, self.report)

    def report(self):
        if not self.watcher.items:
            return True
        _, name, path = self.watcher.items[0]
        item = self.bus.get_object(name, path)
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
            menu = dbus.Interface(self.bus.get_object(name, out["Menu"]), MENU)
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
            self.menu = menu
            visible = [e for e in out["entries"] if e.get("visible", True) and e.get("type") != "separator"]
            self.first = visible[0]["id"] if visible else None
        say(json.dumps(out))
        self.item = dbus.Interface(item, ITEM)
        GLib.idle_add(self.run_steps)
        return False

    def run_steps(self):
        steps = self.steps
        while steps:
            step = steps.pop(0)
            if step == "activate":
                x, y = int(steps.pop(0)), int(steps.pop(0))
                self.item.Activate(x, y)
            elif step == "click-first":
                if self.first is None:
                    say("no first entry")
                    continue
                self.menu.Event(self.first, "clicked", dbus.Int32(0, variant_level=1),
                                dbus.UInt32(int(time.time()) & 0xFFFFFFFF))
            elif step == "wait":
                GLib.timeout_add(int(steps.pop(0)), self.run_steps)
                say("done wait")
                return False
            elif step == "until":
                path = steps.pop(0)
                if not os.path.exists(path):
                    steps.insert(0, path)
                    steps.insert(0, step)
                    GLib.timeout_add(100, self.run_steps)
                    return False
            say("done " + step)
        return False


def main():
    args = sys.argv[1:]
    seconds = int(args.pop(0)) if args and args[0].isdigit() else 600
    host_after = None
    if len(args) >= 2 and args[0] == "host-after":
        host_after = int(args[1])
        args = args[2:]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, hosted=host_after is None)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    event(event="watching")

    def host_comes():
        watcher.hosted = True
        watcher.StatusNotifierHostRegistered()
        event(event="hosted")
        return False

    if host_after is None:
        host_comes()
    else:
        GLib.timeout_add(host_after, host_comes)
    host = Host(bus, watcher, args) if args else None
    loop = GLib.MainLoop()
    GLib.timeout_add_seconds(seconds, loop.quit)
    loop.run()
    del name, host


if __name__ == "__main__":
    main()
