#!/usr/bin/env python3
"""Runs a Zem script with little C++ heap: `run.py ZEM SCRIPT`.

The address-space limit is what zem reserves at start (its arena and stacks, measured by a
first run) plus HEADROOM, so a native that grows a C++ container runs out within a few hundred
MB. The script runs in a temporary folder that is also its HOME, with the loopback server of
tests/zem (ZEM_TEST_HTTP), and is judged as tests/zem/run.py judges its scripts.
"""
import os
import pathlib
import re
import resource
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "zem"))
import run  # noqa: E402  (tests/zem/run.py)

HEADROOM = 400 << 20


def main() -> int:
    zem, script = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    top = pathlib.Path(tempfile.mkdtemp(prefix="zem-heap-"))
    env = dict(os.environ, HOME=str(top))
    server = run.start_server(env, 120)
    try:
        probe = top / "probe.zem"
        probe.write_text('Zem []\nprint find read %/proc/self/status "VmPeak:"\n')
        peak = subprocess.run([str(zem), str(probe)], cwd=top, env=env, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=60).stdout.decode()
        limit = int(re.search(r"VmPeak:\s+(\d+) kB", peak)[1]) * 1024 + HEADROOM

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        proc = subprocess.run([str(zem), str(script)], cwd=top, env=env, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=300, preexec_fn=limited)
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(top, ignore_errors=True)
    return run.verdict(proc, script)


if __name__ == "__main__":
    sys.exit(main())
