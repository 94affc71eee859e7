#!/usr/bin/env python3
"""Views shown with `view` on a real terminal (a private tmux server, 80x24): `view_tui.py ZEM`.

- a form: typing into a field (wide characters and Backspace included), Enter in the field, Tab
  to the button, Enter and a mouse click on the button running its actor, prints from the
  actors landing above the view, which is drawn again below them;
- an actor that raises prints its report and the loop goes on; `halt` inside an actor leaves
  the event loop, not the console, whose prompt takes the next line;
- two windows, Escape closing both; a view opened from an actor, returning when it closes;
- a full-screen view, after which the earlier screen is back;
- a timer updating a face;
- a VID form laid out by `layout` (the README's example): texts, field, list and buttons at the
  cells the layout rules give, the list moved with the arrow keys, the button's actor reading
  both.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unicodedata

import tui

FORM = r'''Zem []
print "before the view"
log: func [text] [print ["log:" reduce text]]
name: make face! [
    type: 'field offset: 1x1 size: 12x1 text: copy "" flags: [focusable]
    actors: object [on-enter: func [face event] [log ["enter" mold face/text]]]
]
ok: make face! [
    type: 'button offset: 16x1 size: 6x1 text: "OK" flags: [focusable]
    actors: object [on-click: func [face event] [log ["click" mold name/text]]]
]
win: make face! [type: 'window offset: 0x0 size: 30x3 pane: reduce [name ok]]
view win
print ["after the view" mold win/state]
'''

ERRORS = r'''Zem []
boom: make face! [
    type: 'button offset: 1x0 size: 6x1 text: "Boom" flags: [focusable]
    actors: object [on-click: func [face event] [1 / 0]]
]
stop: make face! [
    type: 'button offset: 10x0 size: 6x1 text: "Halt" flags: [focusable]
    actors: object [on-click: func [face event] [print "halting" halt print "not reached"]]
]
view make face! [type: 'window offset: 0x0 size: 20x1 pane: reduce [boom stop]]
print "back from the view"
'''

TWO = r'''Zem []
one: make face! [type: 'window offset: 0x0 size: 20x2 pane: reduce [
    make face! [type: 'text offset: 1x0 size: 10x1 text: "first"]
]]
two: make face! [type: 'window offset: 0x0 size: 20x2 pane: reduce [
    make face! [type: 'text offset: 1x0 size: 10x1 text: "second"]
]]
view/no-wait one
view two
screen: get-current-screen
print ["after the views" length? screen/pane mold one/state mold two/state]
'''

NESTED = r'''Zem []
shut: make face! [type: 'button offset: 1x0 size: 7x1 text: "Close" flags: [focusable]
    actors: object [on-click: func [face event] [unview]]]
dialog: make face! [type: 'window offset: 0x0 size: 20x1 pane: reduce [shut]]
open: make face! [type: 'button offset: 1x0 size: 6x1 text: "Open" flags: [focusable]
    actors: object [on-click: func [face event] [view dialog print "dialog closed"]]]
view make face! [type: 'window offset: 0x0 size: 20x1 pane: reduce [open]]
print "outer closed"
'''

FULL = r'''Zem []
print "earlier line"
view make face! [type: 'window offset: 0x0 size: 20x3 flags: [fullscreen] pane: reduce [
    make face! [type: 'text offset: 2x1 size: 12x1 text: "full screen"]
]]
print "after the full screen"
'''

TIMER = r'''Zem []
ticks: 0
clock: make face! [
    type: 'text offset: 1x0 size: 20x1 text: "waiting" rate: 20
    actors: object [
        on-time: func [face event] [
            if ticks < 3 [ticks: ticks + 1 face/text: rejoin ["count " ticks]]
        ]
    ]
]
view make face! [type: 'window offset: 0x0 size: 30x1 pane: reduce [clock]]
print "timer stopped"
'''

VID_FORM = r'''Zem []
view [
    title "Order"
    text "Name:" name: field 20
    return
    text "Size:" sizes: text-list 12x4 data ["small" "medium" "large"]
    return
    button "OK" [print ["chose" name/text pick sizes/data sizes/selected] unview]
    button "Cancel" [unview]
]
'''


class Tmux(tui.Tmux):
    """A private tmux server, 80x24, running one script (or the console, to `do` it from)."""

    def __init__(self, zem, folder, script, interactive=False):
        tui.Tmux.made += 1
        self.tmux = ["tmux", "-L", f"zem-view-{os.getpid()}-{tui.Tmux.made}"]
        case = pathlib.Path(folder) / "case.zem"
        case.write_text(script)
        run = f"{zem}" if interactive else f"{zem} {case}"
        command = f"cd {folder}; echo marker; HOME={folder} {run}; echo EXIT=$?; sleep 600"
        subprocess.run(self.tmux + ["-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "80",
                                    "-y", "24", "-e", "LANG=C.UTF-8", command], check=True)

    def alternate(self):
        return self.run("display", "-p", "-t", "t", "#{alternate_on}").strip() == "1"

    def click(self, text):
        """A left click on the first cell of the text, pressed and released."""
        for row, line in enumerate(self.screen().splitlines()):
            if text in line:
                before = line[:line.index(text)]
                x = 1 + sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in before)
                y = row + 1
                self.send(f"\x1b[<0;{x};{y}M", f"\x1b[<0;{x};{y}m", literal=True)
                return True
        return False


def session(zem, script, steps, interactive=False):
    with tempfile.TemporaryDirectory() as folder:
        t = Tmux(zem, folder, script, interactive)
        try:
            return steps(t)
        finally:
            t.close()


def expect(t, problems, what, test, timeout=5.0):
    shown = t.wait(test, timeout)
    if shown is None:
        problems.append(f"{what}:\n{t.screen()}")
    return shown


def form(zem):
    def steps(t):
        problems = []
        shown = expect(t, problems, "the form was not drawn", lambda s: "OK" in s)
        if not shown:
            return problems
        lines = shown.splitlines()
        if "before the view" not in lines[1] or "OK" not in lines[3]:
            problems.append("the view is not drawn under the earlier output:\n" + shown)
        # The field has the focus first: it takes the typing, wide characters too.
        t.send("ab漢字", literal=True)
        t.send("BSpace")
        expect(t, problems, "typing and Backspace do not show in the field", lambda s: "ab漢" in s and "字" not in s)
        t.send("Enter")
        shown = expect(t, problems, "Enter in the field did not reach its actor",
                       lambda s: 'log: enter "ab漢"' in s)
        # The print lands above the view, which is drawn again below it, once.
        if shown:
            lines = shown.splitlines()
            at = [i for i, line in enumerate(lines) if "log: enter" in line]
            ok = [i for i, line in enumerate(lines) if "OK" in line]
            if len(ok) != 1 or not at or ok[0] <= at[0]:
                problems.append("the view is not redrawn once below the print:\n" + shown)
        t.send("Tab")
        t.send("Enter")
        expect(t, problems, "Tab then Enter did not click the button", lambda s: 'log: click "ab漢"' in s)
        t.send("x", literal=True)
        time.sleep(0.1)
        if not t.click("OK"):
            problems.append("no button to click:\n" + t.screen())
        expect(t, problems, "a mouse click did not run the button's actor",
               lambda s: s.count('log: click "ab漢"') == 2)
        t.send("Escape")
        expect(t, problems, "Escape did not close the view", lambda s: "EXIT=" in s)
        shown = t.screen()
        if "after the view none" not in shown or "EXIT=0" not in shown:
            problems.append("the script did not go on after the view:\n" + shown)
        return problems
    return session(zem, FORM, steps)


def errors(zem):
    def steps(t):
        problems = []
        if not expect(t, problems, "no prompt", lambda s: ">>" in s):
            return problems
        t.send("do %case.zem", "Enter")
        if not expect(t, problems, "the view was not drawn", lambda s: "Boom" in s and "Halt" in s):
            return problems
        t.send("Enter")
        expect(t, problems, "the actor's error was not reported", lambda s: "*** Math Error" in s)
        t.send("Tab")
        t.send("Enter")
        shown = expect(t, problems, "halt did not leave the view",
                       lambda s: "back from the view" in s and s.rstrip().endswith(">>"))
        if shown and "not reached" in shown:
            problems.append("halt did not stop the actor:\n" + shown)
        t.send("print 6 * 7", "Enter")
        expect(t, problems, "the console did not go on after the halt", lambda s: "\n42" in s)
        return problems
    return session(zem, ERRORS, steps, interactive=True)


def key_case(script, steps):
    """Each step: the keys sent (none at first), then a text the screen must come to show; the
    last one also waits for the script's end."""
    def check(zem):
        def run(t):
            problems = []
            for n, (keys, text) in enumerate(steps):
                if keys:
                    t.send(keys)
                last = n == len(steps) - 1
                if not expect(t, problems, f"after {keys or 'the start'}, {text!r} not shown",
                              lambda s: text in s and (not last or "EXIT=0" in s)):
                    break
            return problems
        return session(zem, script, run)
    return check


def full_screen(zem):
    def steps(t):
        problems = []
        shown = expect(t, problems, "the full-screen view was not drawn", lambda s: "full screen" in s)
        if not shown:
            return problems
        if not t.alternate() or "earlier line" in shown:
            problems.append("the view is not on the alternate screen:\n" + shown)
        t.send("Escape")
        shown = expect(t, problems, "the view did not end", lambda s: "EXIT=0" in s)
        if shown and (t.alternate() or "earlier line" not in shown or "after the full screen" not in shown):
            problems.append("the earlier screen is not back:\n" + shown)
        return problems
    return session(zem, FULL, steps)


def vid_form(zem):
    def steps(t):
        problems = []
        shown = expect(t, problems, "the VID form was not drawn", lambda s: "Cancel" in s)
        if not shown:
            return problems
        lines = shown.splitlines()
        top = next(i for i, line in enumerate(lines) if "Name:" in line) - 1
        # (column, row) of each text within the window, from the layout rules in cells.
        for text, x, y in [("Name:", 1, 1), ("Size:", 1, 3), ("small", 12, 3), ("medium", 12, 4),
                           ("large", 12, 5), ("OK", 1, 8), ("Cancel", 7, 8)]:
            row = lines[top + y] if top + y < len(lines) else ""
            if row.find(text) != x:
                problems.append(f"{text} is not at {x}x{y}:\n{shown}")
        t.send("Zoë", literal=True)
        expect(t, problems, "typing does not reach the field", lambda s: "Zoë" in s.splitlines()[top + 1][12:])
        # The list takes the focus with its first item chosen; Down moves to the second.
        t.send("Tab")
        t.send("Down")
        t.send("Tab")
        t.send("Enter")
        shown = expect(t, problems, "the OK button's actor did not run", lambda s: "chose" in s)
        if shown and "chose Zoë medium" not in shown:
            problems.append("the actor did not read the field and the list:\n" + shown)
        return problems
    return session(zem, VID_FORM, steps)


def main() -> int:
    zem = os.path.abspath(sys.argv[1])
    if not shutil.which("tmux"):
        print("tmux is missing (scripts/install-deps.sh installs it)")
        return 1
    checks = [("form", form), ("errors and halt", errors),
              ("two windows", key_case(TWO, [(None, "second"), ("Escape", "after the views 0 none none")])),
              ("nested view", key_case(NESTED, [(None, "Open"), ("Enter", "Close"),
                                                ("Enter", "dialog closed"), ("Escape", "outer closed")])),
              ("full screen", full_screen),
              ("timer", key_case(TIMER, [(None, "count 3"), ("Escape", "timer stopped")])),
              ("VID form", vid_form)]
    failures = 0
    for name, check in checks:
        problems = check(zem)
        for p in problems:
            print(f"{name}: {p}")
        failures += 1 if problems else 0
    print(f"{len(checks) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
