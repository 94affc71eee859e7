#!/usr/bin/env python3
"""Requesters on a real terminal, each in a private tmux server (80x24): `requesters.py ZEM`.

- alert shows a block's values joined by spaces and closes on Enter; the script goes on.
- request-file lists a temporary folder (names holding a terminal control, listed or given, are
  shown escaped),
  moves into a folder with Enter, takes a file from the file list into the "Selected:" field and
  answers its full path with the Open button.
- request-dir moves into a folder with Enter and answers it with the OK button.
- request-color: Enter accepts the colour it started with, Escape answers none, page-up on the
  H bar raises the hue by 10 degrees, a colour typed as hexadecimal digits counts at Enter and a
  word without a value changes nothing; the fourth component is kept; a click on the canvas sets
  saturation and value; a colour picked twice is once in the recent list, at its head.
Every case runs in a fresh temporary folder, with HOME in it.
"""
import os
import pathlib
import sys
import tempfile
import time

from tmux_session import Tmux, run_checks


def start(zem, folder, script):
    """A tmux session running the script from the folder, with HOME a folder of its own listed
    after the test's folders."""
    case = pathlib.Path(folder) / "case.zem"
    case.write_text("Zem []\n" + script)
    home = pathlib.Path(folder) / "zhome"
    home.mkdir()
    return Tmux(f"cd {folder}; HOME={home} {zem} {case}; echo EXIT=$?; sleep 600", "zem-requesters")


def shows(t, text, timeout=5.0):
    """The screen once it shows the text, or None."""
    return t.wait(lambda screen: text in screen, timeout)


def keys(t, *names, wait_for=None):
    """Sends the keys one by one (a name or literal text each) and waits for the text."""
    for name in names:
        t.send(name)
        time.sleep(0.1)
    return shows(t, wait_for) if wait_for else None


def scenario(zem, script, steps, setup=None):
    """Runs the script in a fresh folder; steps(t, folder) answers a list of problems."""
    with tempfile.TemporaryDirectory() as folder:
        folder = os.path.realpath(folder)
        if setup:
            setup(pathlib.Path(folder))
        t = start(zem, folder, script)
        try:
            return steps(t, folder)
        finally:
            t.close()


def alert(zem):
    def steps(t, folder):
        shown = shows(t, "OK")
        if shown is None or "a 1" not in shown:
            return ["the alert did not show its message:\n" + t.screen()]
        shown = keys(t, "Enter", wait_for="EXIT=")
        if shown is None or "after the alert" not in shown or "EXIT=0" not in shown:
            return ["Enter did not close the alert:\n" + t.screen()]
        return []
    return scenario(zem, 'alert ["a" 1]\nprint "after the alert"\n', steps)


def files(root):
    (root / "sub").mkdir()
    (root / "sub" / "inner.txt").write_text("x")
    (root / "sub" / "other.txt").write_text("x")
    (root / "top.txt").write_text("x")
    (root / "esc\x1b[7mname").write_text("x")


def request_file(zem):
    def steps(t, folder):
        shown = shows(t, "Selected:")
        if shown is None:
            return ["the file dialog did not open:\n" + t.screen()]
        problems = []
        if "esc^(1B)[7mname" not in shown or "top.txt" not in shown or "pre^(1B)[7mset" not in shown:
            problems.append("the files and the name given are not shown, escaped:\n" + shown)
        # The folder list has the focus: ../ then sub/.
        shown = keys(t, "Down", "Enter", wait_for="inner.txt")
        if shown is None or "/sub" not in shown:
            return problems + ["Enter on sub/ did not move into it:\n" + t.screen()]
        keys(t, "Right", "Enter")
        shown = keys(t, "Tab", "Tab", "Enter", wait_for="EXIT=")
        want = f"picked %{folder}/sub/inner.txt"
        if shown is None or want not in shown.replace("\n", ""):
            problems.append(f"no {want}:\n" + t.screen())
        return problems
    return scenario(zem, 'print ["picked" mold request-file/file "pre^(1B)[7mset"]\n', steps, files)


def request_dir(zem):
    def steps(t, folder):
        shown = shows(t, "Selected:")
        if shown is None:
            return ["the folder dialog did not open:\n" + t.screen()]
        shown = keys(t, "Down", "Enter", wait_for="/sub")
        if shown is None:
            return ["Enter on sub/ did not move into it:\n" + t.screen()]
        shown = keys(t, "Tab", "Tab", "Enter", wait_for="EXIT=")
        want = f"picked %{folder}/sub/"
        if shown is None or want not in shown.replace("\n", ""):
            return [f"no {want}:\n" + t.screen()]
        return []
    return scenario(zem, 'print ["picked" mold request-dir]\n', steps, files)


COLOR = """ctx: context? first find body-of :request-color to word! "picked"
print ["a" mold request-color/color 255.0.0]
print ["b" mold request-color/color 255.0.0]
print ["c" mold request-color/color 255.0.0]
print ["d" mold request-color]
print ["e" mold request-color]
print ["f" mold request-color/color 10.20.30.255]
print ["g" mold request-color/color 255.0.0]
print ["recent" mold ctx/recent]
"""


def request_color(zem):
    def steps(t, folder):
        problems = []
        # Each dialog opens once the answer of the one before is printed.
        for before, pressed, answer in [
            (None, ["Enter"], "a 255.0.0"),
            ("a 255.0.0", ["Tab", "PageUp"], "255.42.0             FF2A00"),
            (None, ["Enter"], "b 255.42.0"),
            ("b 255.42.0", ["Enter"], "c 255.0.0"),
            ("c 255.0.0", ["Escape"], "d none"),
            ("d none", ["Tab"] * 9 + ["BSpace"] * 6 + ["00FF00", "Enter"], "e 0.255.0"),
            ("e 0.255.0", ["Tab"] * 9 + ["BSpace"] * 12 + ["nonesuch", "Enter"], "f 10.20.30.255"),
        ]:
            if before and shows(t, before) is None:
                return problems + [f"no {before}:\n" + t.screen()]
            if shows(t, "Cancel") is None:
                return problems + ["the colour dialog did not open:\n" + t.screen()]
            if keys(t, *pressed, wait_for=answer) is None:
                problems.append(f"{pressed} did not give {answer}:\n" + t.screen())
        # A click on the canvas's lowest row, first column: value 0, black.
        shown = shows(t, "f 10.20.30.255") and shows(t, "Cancel")
        if shown is None:
            return problems + ["the colour dialog did not open for a click:\n" + t.screen()]
        top = [i for i, line in enumerate(shown.splitlines()) if "╭ Color" in line][-1]
        t.send(f"\x1b[<0;3;{top + 9}M\x1b[<0;3;{top + 9}m", literal=True)
        if keys(t, "Enter", wait_for="g 0.0.0") is None:
            problems.append("a click on the canvas did not set the value:\n" + t.screen())
        if shows(t, "recent [0.0.0 10.20.30.255 0.255.0 255.0.0 255.42.0]") is None:
            problems.append("the recent list is not the colours picked, newest first, each once:\n" + t.screen())
        return problems
    return scenario(zem, COLOR, steps)


def main() -> int:
    zem = os.path.abspath(sys.argv[1])
    return run_checks([("alert", lambda: alert(zem)), ("request-file", lambda: request_file(zem)),
                       ("request-dir", lambda: request_dir(zem)), ("request-color", lambda: request_color(zem))])


if __name__ == "__main__":
    sys.exit(main())
