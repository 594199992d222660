#!/usr/bin/env python3
"""zelnet shell at a terminal (a pseudo-terminal): the prompt names the connection, the up arrow
recalls the last line, and the history is saved for the next shell.

    shell-terminal.py ZELNET DEVSIM
"""
import os
import pty
import re
import select
import signal
import sys
import tempfile
import termios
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
    """zelnet on the slave side of a pseudo-terminal; everything it shows is collected. Every wait
    ends within WAIT_S: one that runs out kills the shell and fails with the step it waited for
    and the last that the terminal showed."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(argv[0], argv, env)
        self.seen = b""  # shown since the last match
        self.shown = b""  # everything shown, for the report of a failure
        self.status = None

    def type(self, keys):
        os.write(self.fd, keys)

    def wait_editing(self, what):
        """Waits until the line editor reads the keys one by one. The editor shows its prompt
        before it takes the terminal out of line mode; until then the terminal's own line
        discipline takes Ctrl-D as its end of file, and the editor later reads a NUL in its place
        and goes on waiting. No event tells of the change, so the mode is looked at until the
        deadline."""
        deadline = time.monotonic() + WAIT_S
        while termios.tcgetattr(self.fd)[3] & termios.ICANON:
            if time.monotonic() >= deadline:
                self.fail(what, f"the terminal still in line mode after {WAIT_S} s")
            time.sleep(0.001)

    def fail(self, what, why):
        self.kill()
        sys.exit(f"FAIL: {what}: {why}; the terminal showed last {self.shown[-400:]!r}")

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.status = os.waitpid(self.pid, 0)[1]
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def read(self, deadline):
        """What the terminal shows next: bytes, b"" once the shell closed it, None when nothing
        came before `deadline`."""
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([self.fd], [], [], left)[0]:
            return None
        try:
            chunk = os.read(self.fd, 4096)
        except OSError:  # EIO: the slave side is closed
            chunk = b""
        self.shown += chunk
        return chunk

    def expect(self, pattern, what):
        """Reads until `pattern` (bytes, a regular expression) has appeared after what was
        matched before; the search runs over all that came since, so a match split across reads
        is found."""
        deadline = time.monotonic() + WAIT_S
        regex = re.compile(pattern)
        while True:
            match = regex.search(self.seen)
            if match:
                self.seen = self.seen[match.end():]
                return
            chunk = self.read(deadline)
            if chunk is None:
                self.fail(what, f"not shown within {WAIT_S} s")
            if not chunk:
                self.fail(what, "the shell ended first")
            self.seen += chunk

    def exit_status(self, what):
        """Reads what it still shows, as a terminal would (a terminal that is not read can hold a
        leaving program up), until it closes the terminal and ends; then its exit status."""
        deadline = time.monotonic() + WAIT_S
        while True:
            chunk = self.read(deadline)
            if chunk is None:
                self.fail(what, f"the terminal still open after {WAIT_S} s")
            if not chunk:
                break
        # A process descriptor becomes readable when the shell ends: the wait has a bound.
        process = os.pidfd_open(self.pid)
        try:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([process], [], [], left)[0]:
                self.fail(what, f"the terminal closed, but the shell still running after {WAIT_S} s")
        finally:
            os.close(process)
        self.status = os.waitpid(self.pid, 0)[1]
        os.close(self.fd)
        self.fd = -1
        return os.waitstatus_to_exitcode(self.status)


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
            status = shell.exit_status("the first shell's end after quit")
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
            shell.expect(rb"> ", "the prompt after it")
            shell.wait_editing("the line editor at the prompt before Ctrl-D")
            shell.type(b"\x04")  # Ctrl-D on an empty line leaves
            status = shell.exit_status("the second shell's end after Ctrl-D")
            if status != 0:
                sys.exit(f"FAIL: the second shell ended with status {status}")
    finally:
        emulator.stop()
    print("all checks passed")


if __name__ == "__main__":
    main()
