#!/usr/bin/env python3
"""Draw blocks of faces shown with `view` on a real terminal (private tmux server, 80x24):
`draw_tui.py ZEM`.

- a `base` with `draw [pen 255.0.0 box 0x0 9x4]` shows the box's corners in palette colour 196;
- `push [pen off]` leaves the pen off after the pushed block: a filled box without outline;
- `rotate 45 [box ...]` draws the box unrotated;
- lines, circles and text are placed from the face's top-left corner and cut at its edges: a
  line 100 cells long stays inside its face;
- an invalid draw block prints its report once, though the face is painted at every tick of a
  timer, and the view goes on (also when collections move the block's node: run under the
  stress modes as a gc-stress case);
- text takes the pen colour until a font with a colour fixes it;
- a rich-text style list `[1x3 bold 2x2 255.0.0]` makes "abc" bold and "bc" colour 196.
"""
import os
import re
import sys

from view_tui import expect, session

SCRIPT = r'''Zem []
print "before the view"
ticks: 0
blue-font: object [name: "Mono" size: 10 color: 0.0.255]
win: make face! [type: 'window offset: 0x0 size: 64x8 pane: reduce [
    make face! [type: 'base offset: 1x1 size: 10x5 draw: [pen 255.0.0 box 0x0 9x4]]
    make face! [type: 'base offset: 13x1 size: 6x3 draw: [fill-pen 0.0.255 push [pen off] box 0x0 4x2]]
    make face! [type: 'base offset: 21x1 size: 6x5 draw: [rotate 45 [box 0x0 3x3]]]
    make face! [type: 'base offset: 29x1 size: 12x5 draw: [line 0x0 100x0 circle 5x2 1 text 0x4 "hi"]]
    make face! [type: 'base offset: 43x1 size: 4x2 draw: [box 0x0]]
    make face! [type: 'rich-text offset: 49x1 size: 6x1 text: "abcd" data: [1x3 bold 2x2 255.0.0]]
    make face! [type: 'base offset: 56x1 size: 6x3 draw: [pen 255.0.0 text 0x0 "pen" font blue-font text 0x1 "font"]]
    make face! [type: 'text offset: 43x4 size: 10x1 text: "t0" rate: 20
        actors: object [on-time: func [face event] [
            ticks: ticks + 1
            face/text: rejoin ["t" ticks]
            if ticks = 8 [unview]
        ]]]
]]
view win
print ["after the view" ticks]
'''


def check(zem):
    def steps(t):
        problems = []
        # Under the collector's stress modes the whole run takes a while.
        timeout = 200 if os.environ.get("ZEM_GC_STRESS") else 5
        shown = expect(t, problems, "the view did not run its timer to the end", lambda s: "after the view 8" in s,
                       timeout)
        if not shown:
            return problems
        lines = shown.splitlines()
        top = next((i for i, line in enumerate(lines) if "┌────────┐" in line), None)
        if top is None:
            return problems + ["the base's box is not drawn:\n" + shown]
        rows = lines[top:top + 5]

        def cells(row, first, last):
            return rows[row][first:last + 1] if row < len(rows) else ""

        # The window starts at column 0; faces at their offsets, draw blocks from their corners.
        want = [
            (0, 1, 10, "┌────────┐", "box top"), (4, 1, 10, "└────────┘", "box bottom"),
            (2, 1, 1, "│", "box left edge"), (2, 2, 9, "        ", "box inside untouched"),
            (0, 13, 17, "     ", "pushed pen off: no outline"),
            (0, 21, 24, "┌──┐", "rotated box top"), (3, 21, 24, "└──┘", "rotated box bottom"),
            (0, 29, 41, "████████████ ", "line cut at its face's edge"),
            (2, 32, 36, "█   █", "circle's middle row"), (1, 33, 35, "███", "circle's top"),
            (4, 29, 30, "hi", "text at the face's corner"),
            (0, 49, 52, "abcd", "rich text"),
        ]
        for row, first, last, text, what in want:
            if cells(row, first, last) != text:
                problems.append(f"{what}: {cells(row, first, last)!r}, expected {text!r}\n" + shown)
        reports = shown.count("*** Script Error: DRAW - invalid input at: []")
        if reports != 1:
            problems.append(f"the invalid draw block was reported {reports} times, not once:\n" + shown)
        coloured = t.screen(escapes=True)
        if "\x1b[38;5;196m┌────────┐" not in coloured:
            problems.append("the pen colour is not palette colour 196:\n" + coloured)
        if "\x1b[38;5;196mpen" not in coloured or "\x1b[38;5;21mfont" not in coloured:
            problems.append("text is not in the pen colour, then the font's:\n" + coloured)
        if "\x1b[48;5;21m     " not in coloured:
            problems.append("the pushed block's box is not filled:\n" + coloured)
        if not re.search(r"\x1b\[1ma\x1b\[38;5;196mbc\x1b\[0m(\x1b\[[0-9;]*m)*d", coloured):
            problems.append("the rich-text styles are not bold 1-3 and colour 196 on 2-3:\n" + coloured)
        return problems

    return session(zem, SCRIPT, steps)


def main():
    problems = check(sys.argv[1])
    for p in problems:
        print("FAIL", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
