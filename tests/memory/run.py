#!/usr/bin/env python3
"""Runs zem on scripts that exhaust the arena and checks what each prints and its exit status.

The arena is filled with large binaries first (their pages are never touched, so this costs
little real memory); what follows then runs out of room at once. Running out must raise the
no-memory error like any other error: caught by try, or reported, never a fatal runtime error.

Usage: run.py ZEM
"""
import os
import subprocess
import sys
import tempfile

FILL = """Zem []
hold: copy []
foreach size [1000000000 100000000 10000000 1000000 100000 10000] [
    until [error? try [append hold make binary! size]]
]
graph: copy [] loop 24 [graph: reduce [graph graph]]
"""

# (name, script after FILL, lines the output must hold, whether the exit status must be 0)
CASES = [
    ("try catches it, and memory comes back",
     """r: try [copy/deep graph]
print ["caught" r/id]
r: try [append/dup copy [] 1 100000000]
print ["caught" r/id]
hold: none
print ["afterwards" length? copy/deep graph/1/1/1/1/1/1]
""",
     ["caught no-memory", "caught no-memory", "afterwards 2"], True),
    ("an error made while memory is short",
     """r: try [loop 1000 [append hold copy "0123456789abcdef0123456789abcdef"] cause-error 'user 'message ["x"]]
; What was appended is still held: printing needs it let go.
hold: none
print ["caught" r/id]
""",
     ["caught no-memory"], True),
    ("uncaught, it is reported",
     """f: func [] [copy/deep graph]
f
print "not reached"
""",
     ["*** Internal Error: not enough memory"], False),
]


def main():
    zem = os.path.abspath(sys.argv[1])
    problems = []
    with tempfile.TemporaryDirectory(prefix="zem-memory-") as home:
        for name, body, want, clean in CASES:
            script = os.path.join(home, "case.zem")
            with open(script, "w") as f:
                f.write(FILL + body)
            proc = subprocess.run([zem, script], cwd=home, capture_output=True, timeout=300,
                                  env=dict(os.environ, HOME=home), stdin=subprocess.DEVNULL)
            out = proc.stdout.decode("utf-8", "replace")
            lines = out.splitlines()
            missing = [w for w in want if w not in lines]
            if missing or "Runtime Error" in out or proc.returncode < 0 or (clean and proc.returncode != 0) \
                    or "not reached" in out:
                problems.append(f"{name}: status {proc.returncode}, missing {missing}\n{out[-1500:]}"
                                f"{proc.stderr.decode('utf-8', 'replace')[-500:]}")
    for p in problems:
        print("FAIL", p)
    print(f"{len(CASES) - len(problems)} passed, {len(problems)} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
