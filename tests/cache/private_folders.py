#!/usr/bin/env python3
"""`private_folders.py ZEM`: the cache folders made under HOME are the user's alone (0700), and a
two-digit folder that others may write to is refused instead of used."""
import os
import pathlib
import subprocess
import sys
import tempfile


def run(zem: str, home: pathlib.Path, code: str) -> str:
    script = home / "script.zem"
    script.write_text("Zem []\n" + code + "\n")
    env = dict(os.environ, HOME=str(home))
    proc = subprocess.run([zem, str(script)], cwd=home, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    return proc.stdout.decode()


def main() -> int:
    zem = sys.argv[1]
    problems = []
    with tempfile.TemporaryDirectory(prefix="zem-cache-") as tmp:
        home = pathlib.Path(tmp)
        out = run(zem, home, "print path-thru http://a")
        want = "%s/.zem/cache/82/82795F11D2315AC2703B14C5F8020886" % home
        if out.strip() != want:
            problems.append("path-thru printed %r, expected %r" % (out, want))
        # .zem itself is the console's too, which makes it first for its configuration.
        for folder in (".zem/cache", ".zem/cache/82"):
            mode = (home / folder).stat().st_mode & 0o777
            if mode != 0o700:
                problems.append("%s has mode %o, expected 700" % (folder, mode))
        os.chmod(home / ".zem/cache/82", 0o777)
        out = run(zem, home, "e: try [path-thru http://a] print [e/id e/arg1]")
        if out.strip() != "no-create %s/.zem/cache/82/" % home:
            problems.append("an open folder gave %r" % out)
    if problems:
        print("\n".join(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
