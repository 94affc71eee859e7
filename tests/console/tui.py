#!/usr/bin/env python3
"""The terminal back end on a real terminal: `tui.py ZEM`.

A window is built by hand from the platform routines (no view engine yet): a window face holding
two focusable buttons, Alpha and Beta, whose awake function prints what reaches it.

- tmux (private server, 80x24, no fixed sleeps): the window is drawn inline under earlier output
  with the focused button in reverse video; an SGR click lands on Beta and moves the focus there;
  keys go to the focused widget; a key whose key-down answers `done` gets no key event; Escape
  leaves the loop; the terminal is given back (modes, cursor, mouse reporting, main screen).
- a pty: the terminal modes after the run are the ones before it, also when the process is
  killed by SIGTERM or an actor quits while the window is shown; raw mode is on while it is
  shown.
- redirected standard input: nothing is written to the terminal, a timer ends the loop.
"""
import os
import pathlib
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time

from tmux_session import Tmux, run_checks

CASE = r'''Zem []
print "before the view"
; The smallest faces the back end reads: every facet in its place.
face!: make object! [
    type: 'base offset: 0x0 size: 0x0 text: none image: none color: none menu: none data: none
    enabled?: true visible?: true selected: none flags: none options: none parent: none
    pane: none state: none rate: none edge: none para: none font: none actors: none extra: none
    draw: none
]
p: system/view/platform
show-face: func [face parent-face parent-handle /local h] [
    if parent-face [append parent-face/pane face]
    h: p/make-view face parent-handle
    face/state: reduce [h 0 none false]
    h
]
win: make face! [type: 'window size: 30x3 pane: copy [] text: "win" rate: RATE]
alpha: make face! [type: 'button offset: 1x0 size: 7x1 text: "Alpha" flags: 'focusable]
beta: make face! [type: 'button offset: 12x1 size: 6x1 text: "Beta" flags: 'focusable]
wh: show-face win none p/make-null-handle
show-face alpha win wh
show-face beta win wh
p/show-window wh
system/view/awake: func [event /with face /local name] [
    name: either object? event/face [event/face/text] ["?"]
    switch event/type [
        key-down [if event/key = #"d" [print "key-down done" return 'done]]
        key [
            print ["key" name mold event/key]
            if event/key = #"^[" [p/exit-event-loop]
            if event/key = #"q" [quit/return 3]
        ]
        click [print ["click" name event/offset] kept: event]
        time [print "tick" p/exit-event-loop]
    ]
    none
]
; Outside every loop, leaving one does nothing.
p/exit-event-loop
p/do-event-loop false
p/destroy-view win true
; An event kept past its dispatch no longer reaches the widget.
if value? 'kept [print ["kept" mold kept/face mold kept/offset kept/type]]
print "after the view"
'''


def write_case(folder, rate="none"):
    path = pathlib.Path(folder) / "case.zem"
    path.write_text(CASE.replace("RATE", rate))
    return path


def session(zem, folder):
    case = write_case(folder)
    return Tmux(f"echo marker; HOME={folder} {zem} {case}; echo EXIT=$?; stty -a; sleep 600")


def row_of(screen, text):
    for i, line in enumerate(screen.splitlines()):
        if text in line:
            return i, line.index(text)
    return None


def tmux_window(zem):
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        t = session(zem, folder)
        try:
            shown = t.wait(lambda s: "Beta" in s)
            if shown is None:
                return ["the window was not drawn:\n" + t.screen()]
            lines = shown.splitlines()
            before, alpha = row_of(shown, "before the view"), row_of(shown, "Alpha")
            if lines[0] != "marker" or not before or not alpha or alpha[0] != before[0] + 1 or alpha[1] != 1:
                problems.append("not drawn inline under the earlier output:\n" + shown)
            if "\x1b[7mAlpha" not in t.screen(escapes=True):
                problems.append("the focused button is not in reverse video")
            if t.flags() != ["0", "0", "1", "1"]:
                problems.append("while shown (cursor alternate mouse sgr): " + " ".join(t.flags()))
            # A click on Beta's second cell: X and Y are 1-based pane coordinates.
            row, column = row_of(shown, "Beta")
            t.send(f"\x1b[<0;{column + 2};{row + 1}M", f"\x1b[<0;{column + 2};{row + 1}m", literal=True)
            if t.wait(lambda s: "click Beta 1x0" in s) is None:
                problems.append("the click did not reach Beta:\n" + t.screen())
            # The click moved the focus: keys now go to Beta; `done` from key-down stops `d`.
            t.send("a", "d", "x", literal=True)
            shown = t.wait(lambda s: 'key Beta #"x"' in s)
            if shown is None or 'key Beta #"a"' not in shown or "key-down done" not in shown or '#"d"' in shown:
                problems.append("keys not routed to the focused widget:\n" + t.screen())
            if "\x1b[7mBeta" not in t.screen(escapes=True):
                problems.append("the newly focused button is not in reverse video")
            if shown and shown.count("Alpha") != 1:
                problems.append("the drawing is duplicated:\n" + shown)
            t.send("Escape")
            shown = t.wait(lambda s: "EXIT=" in s and "iexten" in s)
            if shown is None:
                return problems + ["Escape did not end the loop:\n" + t.screen()]
            if "kept none none click" not in shown:
                problems.append("an event kept past its dispatch still reads its record:\n" + shown)
            if "after the view" not in shown or "EXIT=0" not in shown:
                problems.append("the script did not go on and end with status 0:\n" + shown)
            stty = shown[shown.index("speed"):]
            for mode in ("icanon", "echo", "isig", "icrnl", "ixon", "iexten"):
                if not re.search(r"(^|\s)" + mode + r"(\s|$)", stty):
                    problems.append(f"{mode} not back on: {stty}")
            if t.flags()[:3] != ["1", "0", "0"]:
                problems.append("after (cursor alternate mouse): " + " ".join(t.flags()))
            if "\x1b" in shown or "^[[" in shown:
                problems.append("a terminal report was echoed:\n" + shown)
        finally:
            t.close()
    return problems


def modes(fd):
    attrs = termios.tcgetattr(fd)
    return attrs[:6]


def read_until(fd, text, timeout=3.0):
    data = b""
    end = time.time() + timeout
    while text not in data and time.time() < end:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
    return data


def pty_run(zem, ending):
    """Runs the case on a pty and ends it by Escape, SIGTERM or an actor's `quit`; answers the
    problems found. The parent keeps the terminal's slave side open, so the modes the process
    leaves behind can be read after it ended."""
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        case = write_case(folder)
        master, slave = pty.openpty()
        before = modes(slave)
        child = subprocess.Popen([zem, str(case)], stdin=slave, stdout=slave, stderr=slave,
                                 start_new_session=True,
                                 env={**os.environ, "HOME": folder, "LANG": "C.UTF-8"})
        try:
            data = read_until(master, b"Beta")
            if b"Beta" not in data:
                child.kill()
                return [f"no window drawn: {data!r}"]
            shown = modes(slave)
            if shown[3] & (termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN):
                problems.append("raw mode is not on while the window is shown")
            if ending == "SIGTERM":
                child.send_signal(signal.SIGTERM)
            else:
                os.write(master, b"\x1b" if ending == "Escape" else b"q")
            status = child.wait(timeout=10)
            data += read_until(master, b"\x00never", timeout=0.3)
            after = modes(slave)
            if after != before:
                problems.append(f"terminal modes changed: {before} -> {after}")
            want = {"SIGTERM": -signal.SIGTERM, "Escape": 0, "quit": 3}[ending]
            if status != want:
                problems.append(f"exit status {status}, expected {want}")
            for sequence in (b"\x1b[?1000l", b"\x1b[?1006l", b"\x1b[?25h"):
                if sequence not in data:
                    problems.append(f"{sequence!r} not written at the end")
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            os.close(master)
            os.close(slave)
    return problems


def redirected(zem):
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        case = write_case(folder, rate="10")
        started = time.time()
        out = subprocess.run([zem, str(case)], stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=30, env={**os.environ, "HOME": folder})
        if out.returncode != 0:
            problems.append(f"redirected: exit status {out.returncode}: {out.stderr!r}")
        if b"\x1b" in out.stdout:
            problems.append(f"redirected: escape bytes written: {out.stdout!r}")
        if out.stdout.decode() != "before the view\ntick\nafter the view\n":
            problems.append(f"redirected: output {out.stdout!r}")
        # A rate of 10 fires after 100 ms of frames slept out, not after a spin.
        if time.time() - started > 10:
            problems.append("redirected: the timer took too long")
    return problems


def main() -> int:
    zem = os.path.abspath(sys.argv[1])
    return run_checks([
        ("tmux window", lambda: tmux_window(zem)),
        ("pty Escape", lambda: pty_run(zem, "Escape")),
        ("pty SIGTERM", lambda: pty_run(zem, "SIGTERM")),
        ("pty quit from an actor", lambda: pty_run(zem, "quit")),
        ("redirected input", lambda: redirected(zem)),
    ])


if __name__ == "__main__":
    sys.exit(main())
