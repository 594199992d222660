#!/usr/bin/env python3
"""zelnet shell at a terminal (a pseudo-terminal): the prompt names the connection, the up arrow
recalls the last line, Tab completes commands and options, help COMMAND shows one command,
Ctrl-C clears the line (typed, or a SIGINT from elsewhere), login asks for the secret without
echo and puts the terminal back however the prompt ends, the history is saved for the next shell
without any login line or the line after a secret prompt, and plain zelnet starts the shell.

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
SECRET = b"tty-secret-8451"
PROMPT = rb"> "
LOGGED_IN = rb"login: result 0: ok"


def start_emulator(devsim):
    try:
        emulator = Listener([devsim, "--listen", "127.0.0.1:0", "--hwid", "ZN-TTY-0001"],
                            env=dict(os.environ, ZELNET_DEVSIM_SECRET=SECRET.decode()))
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
            # As at a terminal's own prompt, whatever ran the test (a job in the background
            # starts with Ctrl-C ignored).
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.execve(argv[0], argv, env)
        self.seen = b""  # shown since the last match
        self.shown = b""  # everything shown, for the report of a failure
        self.status = None
        self.last_mode = None  # the terminal's mode as the shell left it

    def interrupt(self):
        os.kill(self.pid, signal.SIGINT)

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
        self.last_mode = termios.tcgetattr(self.fd)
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
            env.pop("ZELNET_SECRET", None)
            argv = [zelnet, "--port", str(port), "shell"]
            shell = Terminal(argv, env)
            shell.expect(rb"zelnet 127\.0\.0\.1:%d> " % port, "the prompt with the connection")
            # (what is typed, what the terminal then shows, in order; what the step is). After a
            # list of choices the line is shown again below it, and the next step types on.
            steps = [
                (b"hwid\r", [rb"ZN-TTY-0001", PROMPT], "the hardware identifier"),
                (b"\x1b[A\r", [rb"ZN-TTY-0001", PROMPT], "the recalled line (up arrow)"),
                (b"hw\t\r", [rb"ZN-TTY-0001", PROMPT], "the one command Tab completes"),
                (b"help d\t", [rb"disconnect\s+dump", PROMPT], "the commands Tab offers after help"),
                (b"\x03hwid\r", [rb"ZN-TTY-0001", PROMPT], "the line Ctrl-C cleared"),
                (b"help read\r", [rb"--as TYPE", rb"--repeat", PROMPT], "the help of read"),
                (b"login\r", [rb"secret: "], "the secret prompt"),
                (SECRET + b"\r", [LOGGED_IN, PROMPT], "the login with the secret typed"),
                (b"login\r", [rb"secret: "], "the secret prompt again"),
                (b"\x03", [rb"login: interrupted; nothing sent", PROMPT], "Ctrl-C at the secret prompt"),
                (b"login\r", [rb"secret: "], "the secret prompt once more"),
                (b"\x04", [rb"login: no secret", PROMPT], "Ctrl-D at the secret prompt"),
                (SECRET + b"\r", [rb"unknown command", PROMPT], "the secret at the wrong prompt"),
                (b"login " + SECRET + b"\r", [rb"login takes no secret on its line", PROMPT], "a login line with a secret on it"),
                (b"read 0 4 --a\t", [rb"--all\s+--as", PROMPT], "the options Tab offers"),
                (b"s\t u16le\r", [rb"0: 0\r\n2: 0", PROMPT], "the option Tab completed"),
                (b"logout\r", [rb"logout: result 0: ok", PROMPT], "the logout"),
            ]
            for keys, patterns, what in steps:
                before = len(shell.shown)
                shell.type(keys)
                for pattern in patterns:
                    shell.expect(pattern, what)
                if keys == SECRET + b"\r" and patterns[0] == LOGGED_IN:
                    if SECRET in shell.shown[before:]:
                        shell.fail(what, "the secret was shown as it was typed")
            # A SIGINT from elsewhere clears the line as Ctrl-C does. The keys go to the editor
            # itself, which shows them once it has them: the signal then comes after them.
            shell.wait_editing("the line editor at the prompt before the SIGINT")
            shell.type(b"frob")
            shell.expect(rb"frob", "the line before the SIGINT")
            shell.interrupt()
            shell.expect(rb"> ", "the prompt after the SIGINT")
            shell.type(b"hwid\r")
            shell.expect(rb"ZN-TTY-0001", "the line after the SIGINT")
            shell.expect(rb"> ", "the prompt after it")
            shell.type(b"disconnect\r")
            shell.expect(rb"zelnet \(not connected\)> ", "the prompt without a connection")
            shell.type(b"quit\r")
            status = shell.exit_status("the first shell's end after quit")
            if status != 1:  # lines failed
                sys.exit(f"FAIL: the shell ended with status {status}, not 1")
            lflag = shell.last_mode[3]
            if lflag & (termios.ECHO | termios.ICANON | termios.ISIG) != (
                    termios.ECHO | termios.ICANON | termios.ISIG):
                sys.exit(f"FAIL: the shell left the terminal without echo, line mode or signals "
                         f"(lflag {lflag:#o})")
            with open(env["ZELNET_HISTORY"], encoding="utf-8", errors="replace") as saved:
                history = saved.read()
            if "hwid" not in history or "disconnect" not in history:
                sys.exit(f"FAIL: the history file holds {history!r}")
            if "login" in history or SECRET.decode() in history:
                sys.exit(f"FAIL: a login or the secret reached the history file: {history!r}")

            # The next shell, plain zelnet with no command, starts with that history: three lines
            # back, before disconnect and quit, the line after the SIGINT.
            shell = Terminal(argv[:-1], env)
            shell.expect(rb"> ", "the prompt of the second shell")
            shell.type(b"\x1b[A\x1b[A\x1b[A\r")
            shell.expect(rb"ZN-TTY-0001", "the hardware identifier from the saved history")
            shell.expect(rb"> ", "the prompt after it")
            shell.wait_editing("the line editor at the prompt before Ctrl-D")
            shell.type(b"\x04")  # Ctrl-D on an empty line leaves
            status = shell.exit_status("the second shell's end after Ctrl-D")
            if status != 0:
                sys.exit(f"FAIL: the second shell ended with status {status}")

            # zelnet login at a terminal asks for the secret; however the prompt ends, the
            # terminal echoes again: (what is typed, what is shown, the exit status).
            cases = [
                (SECRET + b"\r", LOGGED_IN, 0),
                (b"\x04", rb"no secret", 2),
                (b"\x03", rb"\r\n", -signal.SIGINT),
            ]
            for keys, shown, expected in cases:
                what = f"zelnet login, then {keys[-1:]!r} at the secret prompt"
                login = Terminal([zelnet, "--port", str(port), "login"], env)
                login.expect(rb"secret: ", what)
                login.type(keys)
                login.expect(shown, what)
                status = login.exit_status(what)
                if status != expected:
                    sys.exit(f"FAIL: {what}: exit status {status}, not {expected}")
                if not login.last_mode[3] & termios.ECHO:
                    sys.exit(f"FAIL: {what}: the terminal was left without echo")
                if SECRET in login.shown:
                    sys.exit(f"FAIL: {what}: the secret was shown")
    finally:
        emulator.stop()
    print("all checks passed")


if __name__ == "__main__":
    main()
