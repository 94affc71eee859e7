#!/usr/bin/env python3
"""Runs every fatal path of `zem-fatal` and checks its output and exit status exactly
(nothing may go to standard error, not even a sanitizer's warning).

The report's address is a code offset that changes with every build: any 8 upper-case
hexadecimal digits are accepted there.

`run.py ZEM-FATAL --sanitizer` checks the sanitizer build, where a memory fault off the stack
guard is reported by the sanitizer (with the faulting function on its stack) instead.
"""
import os
import re
import resource
import signal
import subprocess
import sys

ADDRESS = "[0-9A-F]{8}"


def report(n, message):
    return re.escape(f"\n*** Runtime Error {n}: {message}\n*** at: ") + ADDRESS + re.escape("h\n")


# What the sanitizer build says when it refuses an allocation and answers null as asked.
REFUSED = r"(==\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n)?"

# case, extra arguments, expected standard output (regular expression), exit status,
# sanitizer options the case needs, standard error allowed (regular expression)
CASES = [
    ("error-6", [], report(6, "float denormal operan"), 6, ""),
    ("error-57", [], report(57, "unknown error code!"), 57, ""),
    ("out-of-memory", [], report(94, "out of memory"), 94, "allocator_may_return_null=1", REFUSED),
    ("no-catch", [], report(95, "no CATCH for THROW"), 95, ""),
    ("quit-code", [], "", 0, ""),
    ("segv", [], report(1, "access violation"), 1, ""),
    ("stack-guard", [], report(19, "stack error or overflow"), 19, ""),
    ("divide", [], report(13, "integer divide by zero"), 13, ""),
    # outside a console session the interrupt ends the process as the signal does
    ("interrupt", [], "", -signal.SIGINT, ""),
    ("args", ["\u00e9t\u00e9", "\u20ac 1"], re.escape("\u00e9t\u00e9\n\u20ac 1\n"), 0, ""),
]

# The sanitizer build's cases where they differ.
SANITIZER_CASES = {
    "segv": ("segv", [], "", 1, "abort_on_error=0:exitcode=1",
             r"(?s).*ERROR: AddressSanitizer: SEGV on unknown address 0x0+10 .*"
             r"#0 0x[0-9a-f]+ in launch .*"),
}


def main() -> int:
    exe = sys.argv[1]
    sanitizer = "--sanitizer" in sys.argv[2:]
    failures = 0
    for case in CASES:
        if sanitizer:
            case = SANITIZER_CASES.get(case[0], case)
        name, args, pattern, status, asan, *allowed = case
        env = dict(os.environ)
        if asan:
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), asan]))
        proc = subprocess.run([exe, name, *args], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        out = proc.stdout.decode("utf-8", "replace")
        problems = []
        if not re.fullmatch(pattern, out):
            problems.append(f"output {out!r} does not match {pattern!r}")
        if not re.fullmatch(allowed[0] if allowed else "", proc.stderr.decode("utf-8", "replace")):
            problems.append("unexpected standard error output")
        if proc.returncode != status:
            problems.append(f"exit status {proc.returncode}, expected {status}")
        if problems:
            failures += 1
            print(f"{name}: " + "; ".join(problems))
            sys.stdout.write(proc.stderr.decode("utf-8", "replace"))
    # An address space too small for the arena: one line that says so, status 1. The sanitizer
    # cannot start under such a limit itself.
    if not sanitizer:
        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        proc = subprocess.run([exe, "args"], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=60, preexec_fn=limited)
        err = proc.stderr.decode("utf-8", "replace")
        if proc.returncode != 1 or proc.stdout or not re.fullmatch(r"\*\*\* Cannot start: [^\n]*ulimit -v[^\n]*\n", err):
            failures += 1
            print(f"address space limited: exit status {proc.returncode}, output {proc.stdout!r}, "
                  f"standard error {err!r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
