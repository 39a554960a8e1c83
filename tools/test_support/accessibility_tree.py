#!/usr/bin/python3
"""The accessibility tree of a running program, as an assistive tool reads it over AT-SPI.

    accessibility_tree.py APP press ROLE NAME [--limit SECONDS]
    accessibility_tree.py APP wait ROLE NAME [--limit SECONDS]

Finds, in the application named APP, an element shown on screen with the role ROLE (as AT-SPI
names roles: "push button", "label", ...) and the accessible name NAME, and, for "press", enabled;
"press" then performs its press action. Until the limit passes it looks again whenever the tree
was read without success. Prints "pressed" or "found"; on failure exits with 1 and prints the
shown elements of that role, so the test says what was there instead.
"""
import argparse
import sys
import time

import pyatspi


def shown_elements(app_name, role):
    """(name, element) of every element of `role` on screen, in the application `app_name`."""
    found = []
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == app_name:
            collect(app, role, found)
    return found


def collect(element, role, found):
    # Hidden parts of the window (other pages, closed panels) are skipped with all they hold.
    if element.getRole() != pyatspi.ROLE_APPLICATION and not element.getState().contains(pyatspi.STATE_SHOWING):
        return
    if element.getRoleName() == role:
        found.append((element.name, element))
    for i in range(element.childCount):
        child = element.getChildAtIndex(i)
        if child is not None:
            collect(child, role, found)


def press(element):
    actions = element.queryAction()
    names = [actions.getName(i).lower() for i in range(actions.nActions)]
    return actions.doAction(names.index("press") if "press" in names else 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("command", choices=["press", "wait"])
    parser.add_argument("role")
    parser.add_argument("name")
    parser.add_argument("--limit", type=float, default=30)
    args = parser.parse_args()

    deadline = time.monotonic() + args.limit
    seen = []
    while True:
        try:
            elements = shown_elements(args.app, args.role)
            seen = [name for name, _ in elements]
            for name, element in elements:
                if name != args.name:
                    continue
                if args.command == "wait":
                    print("found")
                    return 0
                if element.getState().contains(pyatspi.STATE_ENABLED) and press(element):
                    print("pressed")
                    return 0
        except Exception as error:  # the tree changed while it was read: read it again
            seen = ["(unreadable: %s)" % error]
        if time.monotonic() >= deadline:
            print("no %s %r; shown: %r" % (args.role, args.name, seen))
            return 1
        time.sleep(0.05)


if __name__ == "__main__":
    sys.exit(main())
