#!/usr/bin/env python3
"""Runs one Zem test script: `run.py ZEM SCRIPT`.

A script whose work is mostly allocation (thousands of values built only to fill a stack) may
name a line "; gc-stress-period: N": under ZEM_GC_STRESS it then collects at every N-th
allocation at the most often, so the stress runs stay within their time.

The script passes when zem exits with the expected status (0, or the number in SCRIPT's
sibling NAME.code), prints no line starting with "FAIL" (nor, without NAME.out, an error report), and, when NAME.out exists,
prints exactly that text.

A script that works on files names a line "; temp-dir:" followed by the folders it needs (say
"; temp-dir: sub/ sub/inner/"): it then runs in a fresh temporary folder holding just those
folders, removed afterwards, so parallel and stress runs never meet each other's files. With a
line "; temp-home:" as well, that folder is also its HOME.

The desktop is out of reach: DISPLAY and WAYLAND_DISPLAY are emptied, unless ZEM_TEST_DISPLAY
or ZEM_TEST_WAYLAND_DISPLAY give a stand-in; ZEM_TEST_PATH, when set, is the PATH zem runs with.

A script that speaks HTTP names a line "; http-server:": a loopback server (http_server.py) then
runs for the script's time, and ZEM_TEST_HTTP holds its base URL ("http://127.0.0.1:PORT/");
ZEM_TEST_HTTPS that of the same server under an untrusted certificate, or is empty.
"""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import sys


def main() -> int:
    zem, script = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    env = dict(os.environ)
    # A search path for zem alone: the runner itself may need the usual one to start.
    if "ZEM_TEST_PATH" in env:
        env["PATH"] = env.pop("ZEM_TEST_PATH")
    # Scripts never reach the desktop's clipboard: those that test it name a stand-in display.
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env[name] = env.pop("ZEM_TEST_" + name, "")
    period = re.search(r"^; gc-stress-period: (\d+)$", script.read_text(), re.M)
    if period and "ZEM_GC_STRESS" in env and int(env["ZEM_GC_STRESS"]) < int(period[1]):
        env["ZEM_GC_STRESS"] = period[1]
    temp = re.search(r"^; temp-dir:(.*)$", script.read_text(), re.M)
    if temp:
        top = pathlib.Path(tempfile.mkdtemp(prefix="zem-test-"))
        cwd = top / "work"
        for folder in temp[1].split():
            (cwd / folder).mkdir(parents=True)
        cwd.mkdir(exist_ok=True)
        # A script runs in its own folder, so a driver beside the fresh one moves into it and
        # runs the script's text there.
        (top / "driver.zem").write_text(
            "Zem []\nchange-dir %work/\ndo skip find transcode read %"
            + str(script.resolve()) + " 'Zem 2\n")
        argv = [str(zem.resolve()), str(top / "driver.zem")]
    else:
        cwd, argv = script.parent, [str(zem), script.name]
    if temp and re.search(r"^; temp-home:", script.read_text(), re.M):
        env["HOME"] = str(cwd)
    server = None
    if re.search(r"^; http-server:", script.read_text(), re.M):
        server = start_server(env, 310)
    # Under collector stress in the sanitizer build a script runs a hundred times slower or more:
    # it gets longer before it counts as hung.
    limit = 600 if "ZEM_GC_STRESS" in env else 300
    try:
        proc = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=limit, env=env)
    finally:
        if server:
            server.kill()
            server.wait()
        if temp:
            shutil.rmtree(top, ignore_errors=True)
    return verdict(proc, script)


def start_server(env, seconds):
    """Starts http_server.py for `seconds` and sets ZEM_TEST_HTTP and ZEM_TEST_HTTPS in env."""
    server = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).with_name("http_server.py")),
                               str(seconds)], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    # The loopback server must be reached directly, whatever proxy the machine is set up with.
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        env.pop(name, None)
    port, tls_port = (int(p) for p in server.stdout.readline().split())
    env["ZEM_TEST_HTTP"] = "http://127.0.0.1:%d/" % port
    env["ZEM_TEST_HTTPS"] = "https://127.0.0.1:%d/" % tls_port if tls_port else ""
    return server


def verdict(proc, script) -> int:
    """0 when the finished run passed (see the module's text), else 1 after printing why."""
    out = proc.stdout.decode("utf-8", "replace")
    problems = []
    code_file = script.with_suffix(".code")
    want_code = int(code_file.read_text().strip()) if code_file.exists() else 0
    if proc.returncode & 0xFF != want_code & 0xFF:
        problems.append(f"exit status {proc.returncode}, expected {want_code}")
    problems += [line for line in out.splitlines() if line.startswith("FAIL")]
    out_file = script.with_suffix(".out")
    # A script's uncaught error is reported; without an expected output, such a report fails
    # the script even where its exit status was expected.
    if not out_file.exists():
        problems += [line for line in out.splitlines() if re.match(r"\*\*\* [A-Za-z-]+ Error: ", line)]
    if out_file.exists() and out != out_file.read_text():
        problems.append("output differs from " + out_file.name)
    if problems:
        sys.stdout.write(out)
        sys.stderr.write(proc.stderr.decode("utf-8", "replace"))
        print("\n".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
