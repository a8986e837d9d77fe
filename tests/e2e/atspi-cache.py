#!/usr/bin/python3
"""A reader that has listened all along: keeps an application's element states
from AT-SPI events, as screen readers do, then compares them with the truth.

Usage: atspi-cache.py APP-NAME
Prints "listening" once the listeners are registered. An element's states are
read once, when an event first names it (its source, or a child added);
after that only state-changed events change them. After a line on standard
input, once the cache agrees with a fresh reading or a minute has passed (on
a busy machine events come late), one JSON object is printed, with "stale",
every element whose showing-and-visible in that cache differs from what a
fresh reading gives, and "known", how many elements the cache holds.
"""
import json
import sys
import time

import pyatspi
from gi.repository import GLib

EVENTS = [
    "object:state-changed",
    "object:property-change",
    "object:children-changed",
    "focus:",
    "window:",
]

SHOWN = {"showing", "visible"}


def fresh_states(obj):
    obj.clear_cache()
    return {pyatspi.stateToString(s) for s in obj.getState().getStates()}


def main():
    wanted = sys.argv[1]
    cache = {}  # path -> set of state names

    def learn(obj):
        if obj is None or obj.path in cache:
            return
        cache[obj.path] = fresh_states(obj)

    def heard(event):
        try:
            if event.host_application is None or event.host_application.name != wanted:
                return
            learn(event.source)
            if event.type.startswith("object:children-changed:add") and isinstance(event.any_data, pyatspi.Accessible):
                learn(event.any_data)
        except Exception:  # the element went away meanwhile
            return
        if event.type.startswith("object:state-changed:"):
            state = event.type.split(":")[2]
            states = cache[event.source.path]
            if event.detail1:
                states.add(state)
            else:
                states.discard(state)

    def compare(deadline):
        stale = []
        for app in pyatspi.Registry.getDesktop(0):
            if app is None or app.name != wanted:
                continue
            app.clear_cache()

            def walk(obj):
                for child in obj:
                    if child is None:
                        continue
                    if child.path in cache:
                        now = fresh_states(child)
                        held = cache[child.path]
                        if (SHOWN <= now) != (SHOWN <= held):
                            stale.append({"role": child.getRoleName(), "name": child.name or "",
                                          "held": sorted(held & SHOWN), "now": sorted(now & SHOWN)})
                    walk(child)

            walk(app)
        if stale and time.monotonic() < deadline:
            return True  # looked at again: its events may still be on their way
        print(json.dumps({"known": len(cache), "stale": stale}), flush=True)
        pyatspi.Registry.stop()
        return False

    def asked(*_):
        deadline = time.monotonic() + 60
        if compare(deadline):
            GLib.timeout_add(250, compare, deadline)
        return False

    pyatspi.Registry.registerEventListener(heard, *EVENTS)
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, asked)
    print("listening", flush=True)
    pyatspi.Registry.start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
