#!/usr/bin/python3
"""The accessibility tree of a running program, as an assistive tool reads it over AT-SPI.

    accessibility_tree.py APP press ROLE NAME [--limit SECONDS]
    accessibility_tree.py APP wait ROLE NAME [--text TEXT] [--checked yes|no] [--enabled yes|no]
                          [--limit SECONDS]
    accessibility_tree.py APP gone ROLE NAME [--limit SECONDS]
    accessibility_tree.py APP locate ROLE NAME [--last] [--limit SECONDS]
    accessibility_tree.py APP read ROLE NAME [--limit SECONDS]

Finds, in the application named APP, an element shown on screen with the role ROLE (as AT-SPI
names roles: "push button", "label", "text", "check box", ...) and the accessible name NAME;
"wait" also asks that its text content (a field's) equals TEXT, that it is checked or not and that
it is enabled or not, "press" that it is enabled, and then performs its press action. "gone"
waits until no such element is shown; "locate" prints the centre of the element on screen, "x,y";
"read" prints its text content. With --last, "locate" takes the last of several elements of that
name in the tree's order (a page's heading under a header bar of the same title). Until the limit passes it looks again whenever the tree was read
without success. Prints "pressed", "found", "gone", the centre or the text; on failure exits with
1 and prints the shown elements of that role (with their text and states where asked), so the
test says what was there instead.
"""
import argparse
import sys
import time

import pyatspi


def shown_elements(app_name, role):
    """(name, element) of each element of `role` on screen in the application `app_name`, as the
    walk meets them: the newest window first, where a dialog open over the rest stands."""
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == app_name:
            for w in reversed(range(app.childCount)):
                window = app.getChildAtIndex(w)
                if window is not None:
                    yield from collect(window, role)


def collect(element, role):
    # Hidden parts of the window (other pages, closed panels) are skipped with all they hold.
    if not element.getState().contains(pyatspi.STATE_SHOWING):
        return
    if element.getRoleName() == role:
        yield element.name, element
    for i in range(element.childCount):
        child = element.getChildAtIndex(i)
        if child is not None:
            yield from collect(child, role)


def text_of(element):
    text = element.queryText()
    return text.getText(0, text.characterCount)


def checked(element):
    return "yes" if element.getState().contains(pyatspi.STATE_CHECKED) else "no"


def enabled(element):
    return "yes" if element.getState().contains(pyatspi.STATE_ENABLED) else "no"


def described(name, element, args):
    """How a shown element is reported when it did not match."""
    parts = [repr(name)]
    if args.text is not None:
        parts.append("text=%r" % text_of(element))
    if args.checked is not None:
        parts.append("checked=%s" % checked(element))
    if args.enabled is not None:
        parts.append("enabled=%s" % enabled(element))
    return " ".join(parts)


def matches(element, args):
    if args.text is not None and text_of(element) != args.text:
        return False
    if args.enabled is not None and enabled(element) != args.enabled:
        return False
    return args.checked is None or checked(element) == args.checked


def press(element):
    actions = element.queryAction()
    names = [actions.getName(i).lower() for i in range(actions.nActions)]
    return actions.doAction(names.index("press") if "press" in names else 0)


def centre(element):
    x, y, width, height = element.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return "%d,%d" % (x + width // 2, y + height // 2)


def attempt(args):
    """What to print once the command succeeded, else None. A look stops at the first element that
    answers it: the whole tree is read only while none does."""
    if args.command == "locate" and args.last:
        named = [element for name, element in shown_elements(args.app, args.role) if name == args.name]
        return centre(named[-1]) if named else None
    for name, element in shown_elements(args.app, args.role):
        if name != args.name:
            continue
        if args.command == "gone":
            return None
        if args.command == "wait" and matches(element, args):
            return "found"
        if args.command == "locate":
            return centre(element)
        if args.command == "read":
            return text_of(element)
        if (args.command == "press" and element.getState().contains(pyatspi.STATE_ENABLED)
                and press(element)):
            return "pressed"
    return "gone" if args.command == "gone" else None


def shown(args):
    """The shown elements of the role, as a failure reports them."""
    return [described(name, element, args) for name, element in shown_elements(args.app, args.role)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("command", choices=["press", "wait", "gone", "locate", "read"])
    parser.add_argument("role")
    parser.add_argument("name")
    parser.add_argument("--text")
    parser.add_argument("--checked", choices=["yes", "no"])
    parser.add_argument("--enabled", choices=["yes", "no"])
    parser.add_argument("--last", action="store_true")
    parser.add_argument("--limit", type=float, default=30)
    args = parser.parse_args()

    deadline = time.monotonic() + args.limit
    while True:
        try:
            done = attempt(args)
            if done is not None:
                print(done)
                return 0
        except Exception:  # the tree changed while it was read: read it again
            pass
        if time.monotonic() >= deadline:
            break
        time.sleep(0.05)
    try:
        seen = shown(args)
    except Exception as error:
        seen = ["(unreadable: %s)" % error]
    if args.command == "gone":
        wanted = "still a %s %r" % (args.role, args.name)
    else:
        wanted = "no %s %r" % (args.role, args.name)
        if args.text is not None:
            wanted += " with text %r" % args.text
        if args.checked is not None:
            wanted += " with checked=%s" % args.checked
    print("%s; shown: %s" % (wanted, ", ".join(seen)))
    return 1


if __name__ == "__main__":
    sys.exit(main())
