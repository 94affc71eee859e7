#!/usr/bin/env python3
"""Saving the console's configuration when the disk refuses it: `config_save.py ZEM`.

The history is saved at the end of a session. A file-size limit stands for a full disk: the
save must then leave the old file whole (and no half-written file beside it), where a save that
fits replaces it.
"""
import os
import pathlib
import resource
import signal
import subprocess
import sys
import tempfile

OLD = 'Zem [] buffer-lines: 10000 history: ["old line"]\n'

# name, the longest file zem may write (bytes), the history line added, whether it is saved
CASES = [
    ("a save that fits replaces the file", 1 << 20, "new line", True),
    ("a save the disk refuses keeps the old file", 4096, "x" * 20000, False),
]


def main() -> int:
    zem = os.path.abspath(sys.argv[1])
    failures = 0
    for name, limit, line, saved in CASES:
        with tempfile.TemporaryDirectory() as home:
            folder = pathlib.Path(home) / ".zem/Zem-Console"
            folder.mkdir(parents=True)
            cfg = folder / "console-cfg.zem"
            cfg.write_text(OLD)

            def limited():
                # Past the limit a write fails (EFBIG) instead of ending the process.
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

            proc = subprocess.run([zem], input=f'insert system/console/history "{line}"\nquit\n'.encode(),
                                  capture_output=True, timeout=60, preexec_fn=limited,
                                  env=dict(os.environ, HOME=home))
            text = cfg.read_text()
            problems = []
            if proc.returncode != 0:
                problems.append(f"exit status {proc.returncode}")
            if saved and f'history: ["{line}" "old line"]' not in text:
                problems.append("not saved: " + text)
            if not saved and text != OLD:
                problems.append("old file changed: " + text[:200])
            if sorted(p.name for p in folder.iterdir()) != ["console-cfg.zem"]:
                problems.append(f"files left: {sorted(p.name for p in folder.iterdir())}")
            if problems:
                failures += 1
                print(f"{name}: " + "; ".join(problems))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
