#!/usr/bin/env python3
"""Bytes the terminal receives per keystroke typed into a field of a 50-face window:
`view_keystroke.py ZEM`.

The window (80x12, inline) holds 49 text faces and one focused field; zem runs on a pty, and
after the first frame each of 20 typed characters is followed by a quiet spell in which every
byte zem writes is counted. Prints the first frame's bytes and the bytes per keystroke
(minimum, median, maximum)."""
import os
import pty
import select
import statistics
import subprocess
import sys
import tempfile
import time

CASE = r'''Zem []
faces: make block! 50
repeat i 49 [
    append faces make face! [
        type: 'text offset: as-pair 1 + (i - 1 // 10 * 15) (i - 1 % 10) + 1 size: 12x1
        text: rejoin ["label " i]
    ]
]
append faces make face! [type: 'field offset: 1x11 size: 40x1 text: copy "" flags: 'focusable]
view make face! [type: 'window size: 80x12 pane: faces]
'''


def read_quiet(fd, quiet=0.25, limit=5.0):
    """Reads until nothing came for `quiet` seconds; answers the bytes."""
    data = b""
    end = time.time() + limit
    while time.time() < end:
        ready, _, _ = select.select([fd], [], [], quiet)
        if not ready:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


def main() -> int:
    zem = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as folder:
        case = os.path.join(folder, "case.zem")
        with open(case, "w") as f:
            f.write(CASE)
        master, slave = pty.openpty()
        os.system(f"stty -F {os.ttyname(slave)} rows 24 cols 80")
        child = subprocess.Popen([zem, case], stdin=slave, stdout=slave, stderr=slave,
                                 start_new_session=True, env={**os.environ, "HOME": folder, "LANG": "C.UTF-8"})
        try:
            first = read_quiet(master, quiet=0.5)
            sizes = []
            for ch in "the quick brown fox!":
                os.write(master, ch.encode())
                sizes.append(len(read_quiet(master)))
            os.write(master, b"\x1b")
            child.wait(timeout=10)
        finally:
            if child.poll() is None:
                child.kill()
            os.close(master)
            os.close(slave)
    print(f"first frame: {len(first)} bytes")
    print(f"per keystroke: min {min(sizes)}, median {statistics.median(sizes)}, max {max(sizes)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
