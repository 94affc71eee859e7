#!/usr/bin/env python3
"""The widget kinds on a real terminal: `kinds_tui.py ZEM`.

tmux (private server, 80x24, no fixed sleeps) runs a view of hand-made faces, one of each kind
with a label or its own keys, and checks what each draws and how it answers keys and clicks:
a text list scrolled by the arrows within its bounds, a check and two radios clicked, a field
that stops at its width and takes one more character after a backspace, a password field, a
button clicked by the space bar, a progress bar and a group box with round corners in the grey
of the palette. A second run shows an image face as half-block cells, in true colour or in
palette colours by the environment's colour hints.
"""
import os
import pathlib
import re
import sys
import tempfile

from tmux_session import Tmux, run_checks

KINDS = r'''Zem []
print "before the view"
say: func [face event] [print [face/type "changed" mold face/data mold face/selected]]
acts: object [on-change: :say]
list: make face! [
    type: 'text-list offset: 1x1 size: 10x3 flags: 'focusable actors: acts
    data: ["one" "two" "three" "four" "five"]
]
box: make face! [type: 'check offset: 14x1 size: 10x1 text: "Agree" actors: acts]
red: make face! [type: 'radio offset: 14x2 size: 10x1 text: "Red" data: true]
blue: make face! [type: 'radio offset: 14x3 size: 10x1 text: "Blue" actors: acts]
bar: make face! [type: 'progress offset: 1x5 size: 12x1 data: 0.25]
frame: make face! [
    type: 'group-box offset: 26x1 size: 12x4 text: "Box"
    options: [border-corners round border-color 64.64.64]
]
entry: make face! [type: 'field offset: 14x5 size: 6x3 text: "ab" flags: 'focusable]
secret: make face! [type: 'field offset: 21x5 size: 6x1 text: "pw" flags: [focusable password]]
go: make face! [
    type: 'button offset: 28x5 size: 4x1 text: "Go" flags: 'focusable
    actors: object [on-click: func [face event] [print ["clicked" mold entry/text] note/text: copy "Hi"]]
]
note: make face! [type: 'rich-text offset: 33x5 size: 6x1 text: "Hello" data: [1x2 bold]]
win: make face! [type: 'window size: 40x7 pane: reduce [list box red blue bar frame entry secret go note]]
view win
print ["after the view" mold entry/text mold secret/text]
'''

IMAGE = r'''Zem []
img: make image! 2x2
img/1: 255.0.0 img/2: 255.0.0 img/3: 0.0.255 img/4: 0.0.255
win: make face! [
    type: 'window size: 10x3
    pane: reduce [make face! [type: 'image offset: 1x1 size: 2x1 image: img]]
]
view win
'''


class Session(Tmux):
    def __init__(self, zem, folder, case, env=""):
        path = pathlib.Path(folder) / "case.zem"
        path.write_text(case)
        super().__init__(f"{env} HOME={folder} {zem} {path}; echo EXIT=$?; sleep 600", "zem-kinds")

    def click(self, text, past=0):
        """A left click on the text's first cell, or `past` cells right of it (tmux reports
        1-based cells)."""
        # A print during the view erases it for a moment: wait until it is drawn again.
        shown = self.wait(lambda s: text in s) or ""
        for i, line in enumerate(shown.splitlines()):
            if text in line:
                x, y = line.index(text) + 1 + past, i + 1
                self.send(f"\x1b[<0;{x};{y}M", f"\x1b[<0;{x};{y}m", literal=True)
                return True
        return False


def visible_list(screen):
    """The list's rows: the first column's words under the view's first row."""
    rows = screen.splitlines()
    top = next((i for i, line in enumerate(rows) if "Agree" in line), None)
    if top is None or top + 3 > len(rows):
        return None  # between the erasing for a print and the drawing again
    return [rows[top + k][:12].strip() for k in range(3)]


def kinds(zem):
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        t = Session(zem, folder, KINDS)
        try:
            shown = t.wait(lambda s: "Agree" in s and "[###" in s)
            if shown is None:
                return ["the view was not drawn:\n" + t.screen()]
            for label in ("Hello", "☐ Agree", "◉ Red", "○ Blue", "[###       ]", "╭Box───────╮", "╰──────────╯"):
                if label not in shown:
                    problems.append(f"{label!r} not drawn:\n{shown}")
            if "******" in shown or "pw" in shown or "**" not in shown:
                problems.append("the password field is not masked:\n" + shown)
            escaped = t.screen(escapes=True)
            if "\x1b[38;5;238m╭" not in escaped or "╮" not in escaped:
                problems.append("the round frame is not in palette grey 238:\n" + escaped)
            if "\x1b[7mone" not in escaped:
                problems.append("the focused list does not show its first item in reverse video")

            # Arrows: down past the bottom scrolls, down on the last item and up on the
            # first stay; each move sends change.
            t.send("Down", "Down", "Down")
            shown = t.wait(lambda s: "changed" in s and " 4" in s and visible_list(s) == ["two", "three", "four"])
            if shown is None:
                problems.append("down did not scroll the list:\n" + t.screen())
            elif "\x1b[7mfour" not in t.screen(escapes=True):
                problems.append("the selected item is not in reverse video after scrolling")
            t.send("Down", "Down", "Down")
            if t.wait(lambda s: visible_list(s) == ["three", "four", "five"]) is None:
                problems.append("the list did not stop at its last item:\n" + t.screen())
            t.send(*["Up"] * 6)
            shown = t.wait(lambda s: visible_list(s) == ["one", "two", "three"] and s.count("changed") >= 8)
            if shown is None or shown.count("text-list changed") != 8 or "changed [\"one\" \"two\" \"three\" \"four\" \"five\"] 1" not in shown:
                problems.append("up did not stop at the first item:\n" + t.screen())

            # A check whose data is none is checked by a click; radios: the other turns off,
            # and a second click leaves the chosen one on.
            t.click("Agree")
            if t.wait(lambda s: "🞕 Agree" in s and "check changed true" in s) is None:
                problems.append("the click did not check the box:\n" + t.screen())
            t.click("Blue")
            if t.wait(lambda s: "◉ Blue" in s and "○ Red" in s) is None:
                problems.append("the radios did not switch:\n" + t.screen())
            changes = t.screen().count("radio changed true")
            t.click("Blue")
            shown = t.wait(lambda s: s.count("radio changed true") > changes and "◉ Blue" in s)
            if shown is None:
                problems.append("a second click turned the radio off:\n" + t.screen())

            # The field: a click after its text focuses it with the caret there; it edits one
            # row and stops at its width.
            t.click("ab ", past=2)
            t.send("cdefg", literal=True)
            t.send("BSpace")
            t.send("z", literal=True)
            t.click("Go")
            shown = t.wait(lambda s: 'clicked "abcdez"' in s)
            if shown is None:
                problems.append("the field did not stop at its width or take a key after a backspace:\n" + t.screen())
            # The rich text's cells follow its shorter text.
            elif t.wait(lambda s: re.search(r"Go +Hi *$", s, re.M) and "Hello" not in s) is None:
                problems.append("the shrunk rich text is not drawn as its new text:\n" + t.screen())
            # Space on the focused button clicks it again.
            t.send("Space")
            if t.wait(lambda s: s.count('clicked "abcdez"') == 2) is None:
                problems.append("space on the focused button did not click it:\n" + t.screen())
            t.click("**", past=2)
            t.send("x", literal=True)
            if t.wait(lambda s: "***" in s and "pw" not in s) is None:
                problems.append("the password field does not mask what is typed:\n" + t.screen())
            t.send("Escape")
            shown = t.wait(lambda s: "EXIT=" in s)
            if shown is None or 'after the view "abcdez" "pwx"' not in shown or "EXIT=0" not in shown:
                problems.append("the view did not end as expected:\n" + t.screen())
        finally:
            t.close()
    return problems


def image_colours(zem, env, background, foreground):
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        t = Session(zem, folder, IMAGE, env)
        try:
            shown = t.wait(lambda s: "▄▄" in s, escapes=True)
            if shown is None:
                return [f"{env}: no image cells:\n" + t.screen(escapes=True)]
            cell = re.search(r"((?:\x1b\[[0-9;]*m)+)▄", shown)
            codes = cell.group(1) if cell else ""
            for want in (background, foreground):
                if want not in codes:
                    problems.append(f"{env}: {want!r} not in {codes!r}")
            t.send("Escape")
            if t.wait(lambda s: "EXIT=0" in s) is None:
                problems.append(f"{env}: Escape did not close the view")
        finally:
            t.close()
    return problems


def main() -> int:
    zem = os.path.abspath(sys.argv[1])
    return run_checks([
        ("kinds", lambda: kinds(zem)),
        ("true colour", lambda: image_colours(zem, "COLORTERM=truecolor TERM=xterm", "48;2;255;0;0", "38;2;0;0;255")),
        ("palette", lambda: image_colours(zem, "env -u COLORTERM TERM=xterm-256color", "48;5;196", "38;5;21")),
    ])


if __name__ == "__main__":
    sys.exit(main())
