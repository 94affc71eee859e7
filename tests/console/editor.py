#!/usr/bin/env python3
"""The console's line editor on a real terminal: `editor.py ZEM`.

Each scenario starts zem in a private tmux server (80x24) with a fresh HOME, types keys, and
checks the screen; the last one ends the console with Ctrl-D and checks the exit status, the
saved history and that the terminal is back in its normal mode.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

# name, keys typed (each a tmux key name or literal text), lines expected on the screen in order,
# and optionally the column the cursor must end in
SCENARIOS = [
    ("typing and Enter", ["1 + 2", "Enter"], [">> 1 + 2", "== 3"]),
    ("editing keys",
     ["abcd", "Left", "Left", "X", "Home", "[", "End", "]", "Enter",
      "xyz", "C-a", "C-d", "C-e", "BSpace", "C-b", "C-f", "Enter",
      "12345", "Home", "Right", "C-k", "Enter"],
     [">> [abXcd]", "== [abXcd]", ">> y", ">> 1", "== 1"]),
    ("Home and End as the Linux console sends them",
     ["bc", "\x1b[1~", "a", "\x1b[4~", "d", "\x1b[7~", "[", "\x1b[8~", "]", "Enter"],
     [">> [abcd]", "== [abcd]"]),
    ("history Up and Down",
     ["1 + 1", "Enter", "2 + 2", "Enter", "Up", "Up", "Up", "Down", "Enter"],
     ["== 2", "== 4", ">> 1 + 1", "== 2"]),
    ("multi-line cue", ["[1 2", "Enter", "3]", "Enter"], [">> [1 2", "[    3]", "== [1 2", "3]"]),
    ("Escape", ["[1", "Enter", "2", "Escape"], ["[    2", "(escape)"]),
    ("hidden input", ['a: ask/hide "Pw: "', "Enter", "secret", "Enter", "length? a", "Enter"],
     ["Pw: ******", '== "secret"', "== 6"]),
    ("a colour sequence in the prompt takes no room",
     ['system/console/prompt: "^[[31m>> ^[[0m"', "Enter", "abcd", "Left", "Left", "C-k"],
     [">> ab"], 5),
    ("a wide character that would start in the last column starts the next row",
     ["a" * 76, "\u6f22", "b", "Left", "Left"], [">> " + "a" * 76, "\u6f22b"], 0),
    ("a long line wraps and the caret follows",
     ["x: {" + "a" * 90 + "}", "Home", "Right", "Right", "Right", "Right", "Y", "End", "Left", "Z",
      "Enter", "length? x", "Enter"],
     [">> x: {Y" + "a" * 72, "a" * 18 + "Z}", "== 92"]),
    ("Tab completes a word with one match, keeping the text after the caret",
     ['"abcdefghij" 5', "Home", "ellipsiz", "Tab", " ", "Enter"],
     ['>> ellipsize-at "abcdefghij" 5', '== "ab..."']),
    ("Tab lists several matches and the next line opens with their common part",
     ["zqfoo1: 1", "Enter", "zqfoo22: 2", "Enter", "zqf", "Tab", "22", "Enter"],
     [">> zqfoo1 zqfoo22", ">> zqfoo22", "== 2"]),
    ("Tab on a complete word types a tab",
     ["zqfoo: 1", "Enter", "[zqfoo", "Tab", "]", "Enter"], ["== [zqfoo]"]),
    ("Tab completes a file name",
     ["change-dir %" + str(pathlib.Path(__file__).resolve().parent / "listing") + "/", "Enter",
      "read %b-f", "Tab", "Enter"],
     [">> read %b-folder/", "== [%inner.txt]"]),
]


# Narrowing and widening the window while a wrapped line is edited: the line's length (after
# "x: {" and before "}"), the caret's distance from the end, and the widths in turn. Each width
# must show the line once, wrapped at that width, right below the earlier output, with the cursor
# at the caret. 7 + 152 + 1 fills exactly two rows of 80.
RESIZES = [
    (150, 3, [60, 100, 33, 80]),
    (152, 0, [50, 120, 80]),
    (40, 10, [20, 80]),
]


class Terminal:
    made = 0

    def __init__(self, zem, home):
        # A socket of its own each time: a server being killed may still hold the last one.
        Terminal.made += 1
        self.socket = f"zem-editor-{os.getpid()}-{Terminal.made}"
        self.tmux = ["tmux", "-L", self.socket]
        marker = pathlib.Path(home) / "status"
        command = (f"HOME={home} {zem}; echo $? > {marker}; "
                   f"stty -a > {pathlib.Path(home) / 'stty'}; sleep 60")
        subprocess.run(self.tmux + ["-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24",
                                    command], check=True)
        self.marker = marker

    def keys(self, *keys):
        for k in keys:
            literal = not (k in ("Enter", "Escape", "Up", "Down", "Left", "Right", "Home", "End",
                                 "BSpace", "DC", "Tab") or k.startswith("C-"))
            subprocess.run(self.tmux + ["send-keys"] + (["-l", k] if literal else [k]), check=True)
            time.sleep(0.08 if k == "Escape" else 0.02)

    def screen(self):
        return subprocess.run(self.tmux + ["capture-pane", "-p"], capture_output=True,
                              text=True).stdout

    def wait_for(self, lines, timeout=5.0):
        end = time.time() + timeout
        while True:
            shown = [line.rstrip() for line in self.screen().splitlines()]
            at = 0
            for line in shown:
                if at < len(lines) and line == lines[at]:
                    at += 1
            if at == len(lines):
                return None
            if time.time() > end:
                return "\n".join(shown)
            time.sleep(0.05)

    def cursor(self):
        got = subprocess.run(self.tmux + ["display-message", "-p", "#{cursor_x},#{cursor_y}"],
                             capture_output=True, text=True).stdout.strip()
        return tuple(int(n) for n in got.split(","))

    def close(self):
        subprocess.run(self.tmux + ["kill-server"], capture_output=True)


def quits(zem, name, ending):
    with tempfile.TemporaryDirectory() as home:
        term = Terminal(zem, home)
        try:
            term.wait_for([">>"])
            term.keys("1 + 1", "Enter", *ending)
            end = time.time() + 5
            while not term.marker.exists() and time.time() < end:
                time.sleep(0.05)
            time.sleep(0.2)
            status = term.marker.read_text().strip() if term.marker.exists() else "none"
            cfg = pathlib.Path(home) / ".zem/Zem-Console/console-cfg.zem"
            stty = (pathlib.Path(home) / "stty").read_text() if (pathlib.Path(home) / "stty").exists() else ""
            problems = []
            if status != "0":
                problems.append(f"exit status {status}")
            if not cfg.exists() or 'history: ["1 + 1"]' not in cfg.read_text():
                problems.append("history not saved: " + (cfg.read_text() if cfg.exists() else "no file"))
            if " icanon" not in stty or " echo " not in stty:
                problems.append("terminal left in raw mode: " + stty)
            if problems:
                print(f"{name}: " + "; ".join(problems))
                return 1
            return 0
        finally:
            term.close()


def main() -> int:
    zem = os.path.abspath(sys.argv[1])
    if not shutil.which("tmux"):
        print("tmux is missing (scripts/install-deps.sh installs it)")
        return 1
    failures = 0
    for name, keys, want, *column in SCENARIOS:
        with tempfile.TemporaryDirectory() as home:
            term = Terminal(zem, home)
            try:
                if term.wait_for([">>"]) is not None:
                    failures += 1
                    print(f"{name}: no prompt")
                    continue
                term.keys(*keys)
                shown = term.wait_for(want)
                if shown is not None:
                    failures += 1
                    print(f"{name}: expected lines {want} in order, screen:\n{shown}")
                elif column:
                    x = subprocess.run(term.tmux + ["display-message", "-p", "#{cursor_x}"],
                                       capture_output=True, text=True).stdout.strip()
                    if x != str(column[0]):
                        failures += 1
                        print(f"{name}: cursor in column {x}, expected {column[0]}")
            finally:
                term.close()

    # A pasted line of 100,000 characters: the editor keeps up (it used to take close to a
    # minute, quadratic in the line's length).
    with tempfile.TemporaryDirectory() as home:
        term = Terminal(zem, home)
        try:
            term.wait_for([">>"])
            text = pathlib.Path(home) / "paste.txt"
            text.write_text('length? "' + "a" * 100000 + '"')
            subprocess.run(term.tmux + ["load-buffer", str(text)], check=True)
            subprocess.run(term.tmux + ["paste-buffer"], check=True)
            term.keys("Enter")
            shown = term.wait_for(["== 100000", ">>"], timeout=20)
            if shown is not None:
                failures += 1
                print("pasted long line: no result, screen:\n" + shown)
        finally:
            term.close()

    for length, back, widths in RESIZES:
        with tempfile.TemporaryDirectory() as home:
            term = Terminal(zem, home)
            try:
                subprocess.run(term.tmux + ["set-option", "-g", "window-size", "manual"], check=True)
                term.wait_for([">>"])
                term.keys("print 1", "Enter")
                line = ">> x: {" + "".join(chr(97 + i % 26) for i in range(length)) + "}"
                term.keys(line[3:], *["Left"] * back)
                caret = len(line) - back
                for width in widths:
                    subprocess.run(term.tmux + ["resize-window", "-x", str(width)], check=True)
                    rows = [line[i:i + width] for i in range(0, len(line), width)]
                    want = [">> print 1", "1"] + rows
                    end = time.time() + 5
                    while True:
                        shown = [r.rstrip() for r in term.screen().splitlines()]
                        starts = [i for i, r in enumerate(shown) if r == ">> print 1"]
                        got = shown[starts[-1]:starts[-1] + len(want)] if starts else []
                        place = (caret % width, starts[-1] + 2 + caret // width) if starts else None
                        ok = got == want and term.cursor() == place and \
                            sum(r.startswith(">> x:") for r in shown) == 1
                        if ok or time.time() > end:
                            break
                        time.sleep(0.05)
                    if not ok:
                        failures += 1
                        print(f"resized to {width} while editing {len(line)} characters: cursor "
                              f"{term.cursor()}, expected {place}, screen:\n" + "\n".join(shown))
                        break
            finally:
                term.close()

    # Ctrl-D on an empty line, or Ctrl-C on any line, quits: status 0, the history saved without
    # the line given up, the terminal back in its normal mode.
    for name, ending in [("Ctrl-D quits", ["x", "Left", "C-d", "C-d", "C-d"]),
                         ("Ctrl-C quits", ["abc", "Left", "C-c"])]:
        failures += quits(zem, name, ending)

    # Ctrl-C while code runs ends the process at once with status 0 and saves nothing; the lines
    # were typed ahead of the prompts, so none of them may be lost or echoed twice.
    with tempfile.TemporaryDirectory() as home:
        term = Terminal(zem, home)
        try:
            term.wait_for([">>"])
            # The second line is typed while the first runs: it is there before the second
            # prompt's cursor report.
            term.keys("wait 0.5", "Enter")
            time.sleep(0.1)
            term.keys("forever [1]", "Enter")
            problems = []
            if term.wait_for([">> wait 0.5", ">> forever [1]"]) is not None:
                problems.append("typed-ahead lines lost")
            time.sleep(0.3)
            term.keys("C-c")
            end = time.time() + 5
            while not term.marker.exists() and time.time() < end:
                time.sleep(0.05)
            time.sleep(0.2)
            status = term.marker.read_text().strip() if term.marker.exists() else "none"
            if status != "0":
                problems.append(f"exit status {status}")
            if (pathlib.Path(home) / ".zem/Zem-Console/console-cfg.zem").exists():
                problems.append("configuration written")
            if "\x1b" in term.screen() or "^[" in term.screen():
                problems.append("a terminal report was echoed")
            if problems:
                failures += 1
                print("Ctrl-C while running: " + "; ".join(problems))
        finally:
            term.close()

    # Killed while a line is edited: the terminal is back in its normal mode all the same.
    with tempfile.TemporaryDirectory() as home:
        term = Terminal(zem, home)
        try:
            term.wait_for([">>"])
            term.keys("abc")
            shell = subprocess.run(term.tmux + ["display-message", "-p", "#{pane_pid}"],
                                   capture_output=True, text=True).stdout.strip()
            child = subprocess.run(["pgrep", "-P", shell], capture_output=True,
                                   text=True).stdout.split()
            if child:
                subprocess.run(["kill", "-TERM", child[0]])
            end = time.time() + 5
            while not term.marker.exists() and time.time() < end:
                time.sleep(0.05)
            time.sleep(0.2)
            stty = (pathlib.Path(home) / "stty").read_text() if (pathlib.Path(home) / "stty").exists() else ""
            if not child or " icanon" not in stty or " echo " not in stty:
                failures += 1
                print("killed while editing: terminal left in raw mode: " + stty)
        finally:
            term.close()

    # The window's title.
    with tempfile.TemporaryDirectory() as home:
        term = Terminal(zem, home)
        try:
            term.wait_for([">>"])
            title = subprocess.run(term.tmux + ["display-message", "-p", "#{pane_title}"],
                                   capture_output=True, text=True).stdout.strip()
            if title != "Zem Console":
                failures += 1
                print(f"window title {title!r}")
        finally:
            term.close()

    # Typing on the terminal while the output goes to a file: nothing of the editor's drawing
    # (prompt, echo, cursor moves, title) reaches the file.
    with tempfile.TemporaryDirectory() as home:
        out = pathlib.Path(home) / "out.txt"
        term = Terminal(zem + " > " + str(out), home)
        try:
            time.sleep(0.5)
            term.keys("1 + 2", "Enter", "C-d")
            end = time.time() + 5
            while not term.marker.exists() and time.time() < end:
                time.sleep(0.05)
            text = out.read_text() if out.exists() else ""
            if not text.endswith("Type HELP for starting information. \n\n== 3\n") or "\x1b" in text:
                failures += 1
                print(f"output redirected: file holds {text!r}")
        finally:
            term.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
