#!/usr/bin/env python3
"""Runs one console transcript: `run.py ZEM NAME.in`.

NAME.in is fed to zem's standard input (redirected, so no line editor); its standard output
must equal NAME.out (empty when there is none) and its exit status the number in NAME.code
(0 when there is none). NAME.args, when present, holds extra command-line arguments, one a line (any bytes).
In NAME.out, @VERSION@ stands for system/version and @DIR@ for this folder's absolute path.
"""
import difflib
import pathlib
import os
import subprocess
import sys
import tempfile


def main() -> int:
    zem, given = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    args_file = given.with_suffix(".args")
    # Bytes: an argument need not be UTF-8.
    args = args_file.read_bytes().splitlines() if args_file.exists() else []
    # The console keeps its configuration under HOME: each transcript gets a fresh one.
    with tempfile.TemporaryDirectory() as home:
        proc = subprocess.run([str(zem), *args], cwd=given.parent, input=given.read_bytes(),
                              capture_output=True, timeout=300, env=dict(os.environ, HOME=home))
    out = proc.stdout.decode("utf-8", "replace")
    out_file, code_file = given.with_suffix(".out"), given.with_suffix(".code")
    want = out_file.read_text() if out_file.exists() else ""
    if "@VERSION@" in want:
        with tempfile.TemporaryDirectory() as folder:
            probe = pathlib.Path(folder) / "version.zem"
            probe.write_text("Zem [] prin system/version\n")
            version = subprocess.run([str(zem), str(probe)], capture_output=True, timeout=60,
                                     env=dict(os.environ, HOME=folder)).stdout.decode()
        want = want.replace("@VERSION@", version)
    want = want.replace("@DIR@", str(given.parent.resolve()))
    want_code = int(code_file.read_text().strip()) if code_file.exists() else 0
    ok = True
    if out != want:
        ok = False
        sys.stdout.writelines(difflib.unified_diff(want.splitlines(True), out.splitlines(True),
                                                   "expected", "actual"))
    if proc.returncode & 0xFF != want_code & 0xFF:
        ok = False
        print(f"exit status {proc.returncode}, expected {want_code}")
    if not ok:
        sys.stderr.write(proc.stderr.decode("utf-8", "replace"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
