#!/usr/bin/env python3
"""zelnet shell at a terminal (a pseudo-terminal): the prompt names the connection, the up arrow
recalls the last line, and the history is saved for the next shell.

    shell-terminal.py ZELNET DEVSIM
"""
import os
import pty
import re
import select
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python",
                                "tests"))
from devsim_process import Listener, StartError  # noqa: E402

WAIT_S = 20


def start_emulator(devsim):
    try:
        emulator = Listener([devsim, "--listen", "127.0.0.1:0", "--hwid", "ZN-TTY-0001"])
    except StartError as error:
        sys.exit(f"FAIL: {error}")
    emulator.drain()
    return emulator, emulator.port


class Terminal:
    """zelnet on the slave side of a pseudo-terminal; everything it shows is collected."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(argv[0], argv, env)
        self.seen = b""

    def type(self, keys):
        os.write(self.fd, keys)

    def expect(self, pattern, what):
        """Reads until `pattern` (bytes, a regular expression) has appeared after what was
        matched before; fails after WAIT_S."""
        deadline = time.monotonic() + WAIT_S
        regex = re.compile(pattern)
        while True:
            match = regex.search(self.seen)
            if match:
                self.seen = self.seen[match.end():]
                return
            left = deadline - time.monotonic()
            ready = select.select([self.fd], [], [], max(left, 0))[0] if left > 0 else []
            if not ready:
                sys.exit(f"FAIL: {what}: not shown; the terminal shows {self.seen!r}")
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                sys.exit(f"FAIL: {what}: the shell ended; the terminal showed {self.seen!r}")
            self.seen += chunk

    def exit_status(self):
        """Reads what it still shows, as a terminal would (a terminal that is not read can hold a
        leaving program up), until it closes the terminal; then its exit status."""
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            if not select.select([self.fd], [], [], max(deadline - time.monotonic(), 0))[0]:
                break
            try:
                if not os.read(self.fd, 4096):
                    break
            except OSError:
                break
        _, status = os.waitpid(self.pid, 0)
        return os.waitstatus_to_exitcode(status)


def main():
    zelnet, devsim = sys.argv[1], sys.argv[2]
    emulator, port = start_emulator(devsim)
    try:
        with tempfile.TemporaryDirectory() as scratch:
            env = dict(os.environ, ZELNET_HISTORY=os.path.join(scratch, "history"), TERM="xterm",
                       HOME=scratch)
            argv = [zelnet, "--port", str(port), "shell"]
            shell = Terminal(argv, env)
            shell.expect(rb"zelnet 127\.0\.0\.1:%d> " % port, "the prompt with the connection")
            shell.type(b"hwid\r")
            shell.expect(rb"ZN-TTY-0001", "the hardware identifier")
            shell.expect(rb"> ", "the next prompt")
            shell.type(b"\x1b[A\r")  # up arrow: the last line again
            shell.expect(rb"ZN-TTY-0001", "the hardware identifier of the recalled line")
            shell.expect(rb"> ", "the prompt after it")
            shell.type(b"disconnect\r")
            shell.expect(rb"zelnet \(not connected\)> ", "the prompt without a connection")
            shell.type(b"quit\r")
            status = shell.exit_status()
            if status != 0:
                sys.exit(f"FAIL: the shell ended with status {status}")
            with open(env["ZELNET_HISTORY"], encoding="utf-8", errors="replace") as saved:
                history = saved.read()
            if "hwid" not in history or "disconnect" not in history:
                sys.exit(f"FAIL: the history file holds {history!r}")

            # The next shell starts with that history.
            shell = Terminal(argv, env)
            shell.expect(rb"> ", "the prompt of the second shell")
            shell.type(b"\x1b[A\x1b[A\x1b[A\r")  # three lines back, before disconnect and quit: hwid
            shell.expect(rb"ZN-TTY-0001", "the hardware identifier from the saved history")
            # Keys typed before the prompt reach the terminal's own line discipline, not libedit.
            shell.expect(rb"> ", "the prompt after it")
            shell.type(b"\x04")  # Ctrl-D on an empty line leaves
            status = shell.exit_status()
            if status != 0:
                sys.exit(f"FAIL: the second shell ended with status {status}")
    finally:
        emulator.stop()
    print("all checks passed")


if __name__ == "__main__":
    main()
