#!/usr/bin/env python3
"""Runs a command that looks up its home folder in the user database, with that database's entry
pointing into a fresh temporary folder: `own_user_db.py COMMAND ARGS...`.

A test of start-up without HOME would otherwise make and read the console's folder in the real
home. The command runs in its own mount namespace with a copy of /etc/passwd bound over it; where
that cannot be done (not root, no unshare), the test is skipped rather than run on the real home.
"""
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def main() -> int:
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return SKIP
    folder = tempfile.mkdtemp(prefix="zem-userdb-")
    try:
        uid = str(os.getuid())
        lines = []
        with open("/etc/passwd", encoding="utf-8", errors="surrogateescape") as f:
            for line in f:
                fields = line.rstrip("\n").split(":")
                if len(fields) >= 7 and fields[2] == uid:
                    fields[5] = folder
                lines.append(":".join(fields) + "\n")
        passwd = os.path.join(folder, "passwd")
        with open(passwd, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.writelines(lines)
        probe = subprocess.run(["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/passwd', passwd],
                               capture_output=True)
        if probe.returncode != 0:
            return SKIP
        script = 'mount --bind "$0" /etc/passwd && exec "$@"'
        return subprocess.run(["unshare", "--mount", "sh", "-c", script, passwd] + sys.argv[1:]).returncode
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
