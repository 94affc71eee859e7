#!/usr/bin/env python3
"""Ctrl-C (the interrupt signal) while the console runs code: `interrupt.py ZEM`.

Each case starts the console with its input on a pipe, has it print "go" and then run code that
would not end by itself; once "go" is out, its process group gets the interrupt, as from a
terminal (a program it started gets it too). The code must stop with "(halted)", and the
console must go on with the next line, its values kept.
"""
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

CASES = [
    ("a loop", "forever [n: n + 1]"),
    ("a loop in a function", "f: does [while [true] [n: n + 1]] f"),
    ("a wait", "wait 1000"),
    ("parse", 'parse "a" [while [none]]'),
    ("a sort comparator", "sort/compare [3 1 2] func [a b] [forever [n: n + 1]]"),
    ("a library loop's body", "b: [1] forall b [append b 1]"),
    # A program started: the interrupt is sent once it says so.
    ("a program it waits for",
     'call/wait/console/shell "echo started; exec sleep 100" n: "went on"', b"started\n"),
    ("a program whose output it takes",
     'call/output/console/shell "echo started >&2; exec sleep 100" copy "" n: "went on"',
     b"started\n"),
]


def run(zem, code, ready=b"go\n"):
    with tempfile.TemporaryDirectory() as home:
        proc = subprocess.Popen([zem], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=dict(os.environ, HOME=home),
                                start_new_session=True)
        try:
            proc.stdin.write(f'n: 0 print "go" {code}\n'.encode())
            proc.stdin.flush()
            out = b""
            end = time.time() + 30
            while ready not in out and time.time() < end:
                if select.select([proc.stdout], [], [], 0.5)[0]:
                    out += os.read(proc.stdout.fileno(), 4096)
            os.killpg(proc.pid, signal.SIGINT)
            rest, _ = proc.communicate(b'print ["after" integer? n]\n', timeout=60)
            return proc.returncode, (out + rest).decode("utf-8", "replace")
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()


def main() -> int:
    zem = os.path.abspath(sys.argv[1])
    failures = 0
    for name, code, *ready in CASES:
        status, out = run(zem, code, *ready)
        said = "".join(r.decode() for r in ready)
        if status != 0 or f"go\n{said}(halted)\nafter true\n" not in out:
            failures += 1
            print(f"{name}: exit status {status}, output:\n{out}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
