#!/usr/bin/python3
"""Prints what a screen reader gets of an application over AT-SPI, as JSON.

Usage: atspi-tree.py APP-NAME
One object per element, depth first: depth, role, name, description, states
and the number of children. Exit status 2 when no application has the name.
"""
import json
import sys

import pyatspi


def states(obj):
    return sorted(pyatspi.stateToString(s) for s in obj.getState().getStates())


def walk(obj, depth, out):
    for child in obj:
        if child is None:
            continue
        out.append({
            "depth": depth,
            "role": child.getRoleName(),
            "name": child.name or "",
            "description": child.description or "",
            "states": states(child),
            "children": child.childCount,
        })
        walk(child, depth + 1, out)


def main():
    wanted = sys.argv[1]
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == wanted:
            out = []
            walk(app, 0, out)
            print(json.dumps(out, indent=1))
            return 0
    print("no application named %s" % wanted, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
