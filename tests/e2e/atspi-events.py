#!/usr/bin/python3
"""Prints an application's AT-SPI events of renaming, showing and focus, as JSON lines.

Usage: atspi-events.py APP-NAME SECONDS
Prints "listening" once the listeners are registered, then one object per
event (type, detail1, role, name) until SECONDS have passed.
"""
import json
import sys

import pyatspi
from gi.repository import GLib

EVENTS = [
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
    "object:state-changed:showing",
    # Registered last: once the application sends one of these, it has taken
    # in every registration before it.
    "object:state-changed:focused",
]


def main():
    wanted, seconds = sys.argv[1], float(sys.argv[2])

    def heard(event):
        try:
            if event.host_application is None or event.host_application.name != wanted:
                return
            role, name = event.source.getRoleName(), event.source.name or ""
        except Exception:  # the element went away meanwhile
            return
        print(json.dumps({"type": event.type, "detail1": event.detail1, "role": role, "name": name}), flush=True)

    pyatspi.Registry.registerEventListener(heard, *EVENTS)
    GLib.timeout_add(int(seconds * 1000), lambda: pyatspi.Registry.stop())
    print("listening", flush=True)
    pyatspi.Registry.start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
