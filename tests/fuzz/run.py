#!/usr/bin/env python3
"""Runs random programs from gen_programs.py through `zem`:
`run.py ZEM --first N --count K [--jobs J] [--timeout S]`.

A program may end normally (status 0) or with an uncaught Zem error (1, after its report; 254
where the error escapes the console's own code). It fails the run
when it dies by a signal or any other status, prints a fault report ("*** Runtime Error"), a
sanitizer report, or "FUZZ-CHECK", or does not end within the timeout. Every failure is shown
with its seed, the program and the end of its output; `gen_programs.py --seed N` prints the
program again. The environment (stress modes, sanitizer options) passes through to zem.
"""
import argparse
import concurrent.futures
import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import gen_programs  # noqa: E402

MARKERS = ["*** Runtime Error", "ERROR: AddressSanitizer", "runtime error:", "FUZZ-CHECK",
           "AddressSanitizer:DEADLYSIGNAL", "terminate called"]
SHOWN = 10  # failures shown in full; the rest are listed by seed


def tail(text, lines=40):
    return "\n".join(text.splitlines()[-lines:])


def run_one(zem, workdir, seed, timeout):
    path = pathlib.Path(workdir) / f"p{seed}.zem"
    path.write_text(gen_programs.program(seed), encoding="utf-8")
    start = time.monotonic()
    try:
        proc = subprocess.run([zem, path.name], cwd=workdir, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode("utf-8", "replace")
        return seed, f"no end within {timeout} s", out, time.monotonic() - start
    finally:
        path.unlink()
    out = proc.stdout.decode("utf-8", "replace") + proc.stderr.decode("utf-8", "replace")
    problem = None
    if proc.returncode < 0:
        problem = f"killed by signal {-proc.returncode}"
    elif proc.returncode not in (0, 1, 254):
        problem = f"exit status {proc.returncode}"
    for marker in MARKERS:
        if marker in out:
            problem = (problem + "; " if problem else "") + repr(marker)
    return seed, problem, out, time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("zem")
    ap.add_argument("--first", type=int, default=0, help="first seed")
    ap.add_argument("--count", type=int, default=200, help="number of programs")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    ap.add_argument("--timeout", type=float, default=60, help="seconds per program")
    ap.add_argument("--skip", default="", help="comma-separated seeds not to run")
    args = ap.parse_args()
    zem = str(pathlib.Path(args.zem).resolve())
    failures = []
    slowest = (0.0, None)
    skip = {int(x) for x in args.skip.split(",") if x}
    seeds = [s for s in range(args.first, args.first + args.count) if s not in skip]
    with tempfile.TemporaryDirectory(prefix="zem-fuzz-") as workdir, \
            concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for seed, problem, out, took in pool.map(
                lambda s: run_one(zem, workdir, s, args.timeout), seeds):
            slowest = max(slowest, (took, seed))
            if problem:
                failures.append(seed)
                if len(failures) <= SHOWN:
                    print(f"=== seed {seed}: {problem}")
                    print(gen_programs.program(seed))
                    print(f"--- end of output (seed {seed})")
                    print(tail(out))
                    print()
    print(f"{len(seeds)} programs from seed {args.first}; slowest {slowest[0]:.1f} s (seed {slowest[1]})")
    if failures:
        print(f"FAILED seeds: {' '.join(map(str, failures))}")
        print("reproduce: tests/fuzz/gen_programs.py --seed N > p.zem && zem p.zem")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
