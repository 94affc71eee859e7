"""A private tmux server for the terminal tests: one session of 80x24 running a command, read
with capture-pane and driven with send-keys, polled instead of slept on."""
import os
import shutil
import subprocess
import time


class Tmux:
    made = 0

    def __init__(self, command, name="zem-tui"):
        Tmux.made += 1
        self.tmux = ["tmux", "-L", f"{name}-{os.getpid()}-{Tmux.made}"]
        subprocess.run(self.tmux + ["-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "80",
                                    "-y", "24", "-e", "LANG=C.UTF-8", command], check=True)

    def run(self, *args):
        return subprocess.run(self.tmux + list(args), capture_output=True, text=True).stdout

    def screen(self, escapes=False):
        return self.run("capture-pane", "-p", "-t", "t", *(["-e"] if escapes else []))

    def flags(self):
        return self.run("display", "-p", "-t", "t",
                        "#{cursor_flag} #{alternate_on} #{mouse_all_flag} #{mouse_sgr_flag}").split()

    def wait(self, test, timeout=3.0, escapes=False):
        """Polls the screen until test(screen) holds; answers the last screen or None."""
        end = time.time() + timeout
        while True:
            shown = self.screen(escapes)
            if test(shown):
                return shown
            if time.time() > end:
                return None
            time.sleep(0.03)

    def send(self, *keys, literal=False):
        self.run("send-keys", "-t", "t", *(["-l"] if literal else []), *keys)

    def close(self):
        self.run("kill-server")


def run_checks(checks):
    """Runs (name, check) pairs, each answering a list of problems; prints them and a summary
    and answers the exit status."""
    if not shutil.which("tmux"):
        print("tmux is missing (scripts/install-deps.sh installs it)")
        return 1
    failures = 0
    for name, check in checks:
        problems = check()
        for p in problems:
            print(f"{name}: {p}")
        failures += 1 if problems else 0
    print(f"{len(checks) - failures} passed, {failures} failed")
    return 1 if failures else 0
