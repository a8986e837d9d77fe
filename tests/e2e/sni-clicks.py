#!/usr/bin/python3
# Clicks on a StatusNotifierItem as a desktop's tray sends them: each click an
# Activate(X, Y) sent without waiting for the item's answer, so the clicks of
# a double click reach the item as far apart as the owner made them.
#   sni-clicks.py BUS-NAME OBJECT-PATH X Y [MS...]
# One click, then one more after each pause of MS milliseconds. It prints
# "answered N" once the item has answered all N clicks, and exits 1 on an error.
#   sni-clicks.py BUS-NAME OBJECT-PATH menu
# Clicks the first entry of the item's menu instead, as a tray's menu does.
import sys
import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def click_first_entry(bus, name, path):
    props = dbus.Interface(bus.get_object(name, path, introspect=False), "org.freedesktop.DBus.Properties")
    menu = dbus.Interface(bus.get_object(name, props.Get("org.kde.StatusNotifierItem", "Menu"), introspect=False),
                          "com.canonical.dbusmenu")
    menu.AboutToShow(0)
    _revision, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    entries = [child for child in layout[2]
               if child[1].get("visible", True) and child[1].get("type", "standard") != "separator"]
    if not entries:
        print("no entry", file=sys.stderr)
        return 1
    menu.Event(int(entries[0][0]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time()) & 0xFFFFFFFF))
    print("clicked %s" % entries[0][1].get("label", ""), flush=True)
    return 0


def main():
    name, path = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    if sys.argv[3] == "menu":
        sys.exit(click_first_entry(bus, name, path))
    x, y = int(sys.argv[3]), int(sys.argv[4])
    pauses = [int(ms) for ms in sys.argv[5:]]
    item = dbus.Interface(bus.get_object(name, path, introspect=False), "org.kde.StatusNotifierItem")
    loop = GLib.MainLoop()
    clicks = len(pauses) + 1
    answered = []

    def answer():
        answered.append(True)
        if len(answered) == clicks:
            print("answered %d" % clicks, flush=True)
            loop.quit()

    def failed(error):
        print("failed: %s" % error, file=sys.stderr, flush=True)
        loop.quit()

    def click():
        item.Activate(x, y, reply_handler=answer, error_handler=failed)
        if pauses:
            GLib.timeout_add(pauses.pop(0), click)
        return False

    click()
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    sys.exit(0 if len(answered) == clicks else 1)


if __name__ == "__main__":
    main()
