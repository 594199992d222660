#!/usr/bin/env python3
"""zelnet.exe at a console (Wine gives a program on a pseudo-terminal a console of its own): login
asks for the secret without echo and logs in with it; the secret is never shown, nor brought back
by the console's history keys; Ctrl-C at the prompt leaves the shell running.

    wine-console.py WINE ZELNET_EXE DEVSIM
"""
import importlib.util
import os
import re
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
found = importlib.util.spec_from_file_location("shell_terminal",
                                               os.path.join(HERE, "shell-terminal.py"))
terminal = importlib.util.module_from_spec(found)
found.loader.exec_module(terminal)

# What the console draws, without its cursor and colour sequences and without blanks (it moves
# the cursor over a blank rather than writing one).
DRAWING = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\s")
UP = b"\x1b[A"


class Console(terminal.Terminal):
    """The terminal, matched on what the console draws."""

    def __init__(self, argv, env):
        super().__init__(argv, env)
        self.matched = 0  # how much of the drawn text earlier matches took

    def drawn(self):
        return DRAWING.sub(b"", self.shown)

    def expect(self, text, what):
        deadline = time.monotonic() + terminal.WAIT_S
        want = DRAWING.sub(b"", text)
        while True:
            at = self.drawn().find(want, self.matched)
            if at >= 0:
                self.matched = at + len(want)
                return
            chunk = self.read(deadline)
            if chunk is None:
                self.fail(what, f"not shown within {terminal.WAIT_S} s")
            if not chunk:
                self.fail(what, "the shell ended first")


def main():
    wine, zelnet, devsim = sys.argv[1:4]
    wine = shutil.which(wine) or wine
    emulator, port = terminal.start_emulator(devsim)
    secret = terminal.SECRET
    env = {k: v for k, v in os.environ.items() if k != "ZELNET_SECRET"}
    console = Console([wine, zelnet, "--port", str(port), "shell"], env)
    try:
        prompt = f"zelnet 127.0.0.1:{port}> ".encode()
        steps = [
            (None, prompt, "the first prompt"),
            (b"login\r", b"secret:", "login without a secret asks for it"),
            (secret + b"\r", b"login: result 0: ok", "the secret typed at the prompt logs in"),
            (b"read 0 4\r", b"|....|", "a read that needs the login"),
            # The console's history holds the lines it read: "read 0 4" and "login", never the
            # secret, which was read key by key.
            (UP + UP + UP + b"\r", b"secret:", "the history keys bring back login, not the secret"),
            (secret + b"\r", b"login: result 0: ok", "the second login"),
            (None, prompt, "the prompt, under which Ctrl-C is the shell's"),
            (b"\x03", None, "Ctrl-C at the prompt"),
            (b"hwid\r", b"ZN-TTY-0001", "the shell goes on after Ctrl-C"),
            (b"quit\r", None, "quit"),
        ]
        for keys, shown, what in steps:
            if keys:
                # The console reads keys once it took the terminal out of line mode; before,
                # the terminal would turn Enter into a line feed the console does not take.
                console.wait_editing(what)
                console.type(keys)
            if shown:
                console.expect(shown, what)
        status = console.exit_status("the shell ends at quit")
        if status != 0:
            console.fail("quit", f"exit status {status}")
        if secret in console.shown or secret in console.drawn():
            console.fail("the secret", "shown on the console")
    finally:
        console.kill()
        emulator.stop()
    print("all checks passed")


if __name__ == "__main__":
    main()
