#!/usr/bin/env python3
"""Runs a Zem script with little C++ heap: `run.py ZEM SCRIPT`.

The address-space limit is what zem reserves at start (its arena and stacks, measured by a
first run) plus HEADROOM, so a native that grows a C++ container runs out within a few hundred
MB. The script runs in a temporary folder that is also its HOME, with the loopback server of
tests/zem (ZEM_TEST_HTTP); it passes when it ends with status 0 and prints no FAIL line and no
error report.
"""
import os
import pathlib
import re
import resource
import shutil
import subprocess
import sys
import tempfile

HEADROOM = 400 << 20


def main() -> int:
    zem, script = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    top = pathlib.Path(tempfile.mkdtemp(prefix="zem-heap-"))
    env = dict(os.environ, HOME=str(top))
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        env.pop(name, None)
    server = subprocess.Popen([sys.executable, str(script.parents[1] / "zem" / "http_server.py"), "120"],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        port = int(server.stdout.readline().split()[0])
        env["ZEM_TEST_HTTP"] = "http://127.0.0.1:%d/" % port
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
    out = proc.stdout.decode("utf-8", "replace")
    problems = [line for line in out.splitlines()
                if line.startswith("FAIL") or re.match(r"\*\*\* [A-Za-z-]+ Error: ", line)]
    if proc.returncode != 0:
        problems.append("exit status %d" % proc.returncode)
    if problems:
        sys.stdout.write(out)
        sys.stderr.write(proc.stderr.decode("utf-8", "replace"))
        print("\n".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
