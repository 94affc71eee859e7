#!/usr/bin/env python3
"""Runs a test's command with HOME in a fresh temporary folder: `home.py COMMAND ARGS...`.

No test may read or write the user's own files: the console's configuration and history and the
download cache live under HOME. The folder is removed afterwards. ZEM_TEST_HOME, when set (even
to nothing), is the HOME instead, for the tests of HOME itself.
"""
import os
import shutil
import subprocess
import sys
import tempfile


def main() -> int:
    env = dict(os.environ)
    home = tempfile.mkdtemp(prefix="zem-home-")
    try:
        env["HOME"] = env.pop("ZEM_TEST_HOME", home)
        return subprocess.run(sys.argv[1:], env=env).returncode
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
