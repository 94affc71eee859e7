#!/usr/bin/env python3
"""Runs `zem SCRIPT` as a shell would and checks what the user sees: standard output, standard
error and the exit status, with standard output connected to a pipe, a full device, nothing
(closed), or a pipe whose reader has gone (with the broken-pipe signal at its default or
ignored).

Usage: run.py ZEM
"""
import os
import signal
import subprocess
import sys
import tempfile

REFUSED = "*** Output Error: cannot write to standard output: {}\n"
FULL = REFUSED.format(os.strerror(28))  # ENOSPC
CLOSED = REFUSED.format(os.strerror(9))  # EBADF
KILLED_BY_PIPE = -signal.SIGPIPE


def report(head, where, near, stack=""):
    return f"{head}\n*** Where: {where}\n*** Near : {near}\n*** Stack: {stack}\n"


# name, script after the header line (None: a text without a header), how standard output is
# connected, expected standard output (None: not read), expected standard error, expected exit
# status
CASES = [
    # Exit statuses: a script's error is reported and the process ends with status 1.
    ("normal end", 'print "done"', "pipe", "done\n", "", 0),
    ("uncaught error", 'print "a"\nprint 1 / 0\nprint "b"', "pipe",
     "a\n" + report("*** Math Error: attempt to divide by zero", "/", 'print 1 / 0 print "b"',
                    "launch try-do"), "", 1),
    ("throw without catch", "throw 5", "pipe",
     report("*** Throw Error: no catch for throw: 5", "catch", "cli-console-ctx/launch",
            "launch try-do"), "", 1),
    ("quit with a status", 'print "a"\nquit/return 7\nprint "b"', "pipe", "a\n", "", 7),

    # Output the system refuses ends the process at once, reported on standard error.
    ("print to a full device", 'print "a"', "full", None, FULL, 120),
    ("prin to a full device", 'prin "a"', "full", None, FULL, 120),
    ("error report to a full device", "1 / 0", "full", None, FULL, 120),
    ("nothing written to a full device", "x: 1", "full", None, "", 0),
    ("print to a closed output", 'print "a"', "closed", None, CLOSED, 120),
    # A reader that went away ends the process quietly, as the signal does, even when the
    # signal was ignored by whoever started it.
    ("reader gone", 'loop 100000 [print "yes"]', "gone", None, "", KILLED_BY_PIPE),
    ("reader gone, signal ignored", 'loop 100000 [print "yes"]', "gone-ignored", None, "", KILLED_BY_PIPE),

    # A script whose text does not load is reported and nothing of it runs.
    ("block left open on an earlier line", 'print "a"\nf: func [x] [\n    print x', "pipe",
     report("*** Syntax Error: (line 5) missing ] at [", "transcode", "cli-console-ctx/launch",
            "launch try-do load"), "", 1),
    ("bad token inside a line", 'x: 1\nprint "a" y: #{zz} 3', "pipe",
     report("*** Syntax Error: (line 3) invalid binary at #{zz} 3", "transcode",
            "cli-console-ctx/launch", "launch try-do load"), "", 1),
    ("no header", None, "pipe", "*** Error: Zem header not found!\n", "", 1),
    # Text loaded while the script runs keeps the expression as its near.
    ("syntax error while running", 'do "1 #{zz}"', "pipe",
     report("*** Syntax Error: (line 1) invalid binary at #{zz}", "do", 'do "1 #{zz}"',
            "launch try-do"), "", 1),
]


def run(zem, folder, script, connection):
    path = os.path.join(folder, "script.zem")
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write("\n \n  print 1\n" if script is None else "Zem []\n" + script + "\n")
    # The console keeps its configuration under HOME: a scratch one here.
    env = dict(os.environ, HOME=folder)
    keep = {"stdin": subprocess.DEVNULL, "stderr": subprocess.PIPE, "cwd": folder, "timeout": 60,
            "env": env}
    if connection == "pipe":
        return subprocess.run([zem, "script.zem"], stdout=subprocess.PIPE, **keep)
    if connection == "full":
        with open("/dev/full", "wb") as full:
            return subprocess.run([zem, "script.zem"], stdout=full, **keep)
    if connection == "closed":
        return subprocess.run([zem, "script.zem"], stdout=subprocess.DEVNULL,
                              preexec_fn=lambda: os.close(1), **keep)
    read_end, write_end = os.pipe()
    os.close(read_end)
    ignore = connection == "gone-ignored"
    try:
        return subprocess.run(
            [zem, "script.zem"], stdout=write_end,
            preexec_fn=(lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) if ignore else None,
            **keep)
    finally:
        os.close(write_end)


def colon_paths(zem, folder):
    """Colons and backslashes are parts of Linux names: a script in such a folder runs, and
    a HOME holding one keeps the cache under it. Answers the problems found."""
    odd = os.path.join(folder, "a:b\\c")
    os.makedirs(odd, exist_ok=True)
    with open(os.path.join(odd, "s.zem"), "w", encoding="utf-8") as f:
        f.write("Zem []\nprint [system/options/script what-dir system/options/cache]\n")
    proc = subprocess.run([zem, "a:b\\c/s.zem"], stdin=subprocess.DEVNULL, capture_output=True,
                          cwd=folder, timeout=60, env=dict(os.environ, HOME=odd))
    want = f"a:b\\c/s.zem {odd}/ {odd}/.zem/\n"
    got = proc.stdout.decode("utf-8", "replace")
    return [] if got == want else [f"colon path: standard output {got!r}, expected {want!r}"]


def main() -> int:
    zem = os.path.abspath(sys.argv[1])
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for problem in colon_paths(zem, folder):
            failures += 1
            print(problem)
        for name, script, connection, out, err, status in CASES:
            try:
                proc = run(zem, folder, script, connection)
            except subprocess.TimeoutExpired:
                failures += 1
                print(f"{name}: did not end")
                continue
            problems = []
            got_out = proc.stdout.decode("utf-8", "replace") if proc.stdout is not None else None
            got_err = proc.stderr.decode("utf-8", "replace")
            if out is not None and got_out != out:
                problems.append(f"standard output {got_out!r}, expected {out!r}")
            if got_err != err:
                problems.append(f"standard error {got_err!r}, expected {err!r}")
            if proc.returncode != status:
                problems.append(f"exit status {proc.returncode}, expected {status}")
            if problems:
                failures += 1
                print(f"{name}: " + "; ".join(problems))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
