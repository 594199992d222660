"""A server started as a child process, whose first line on stdout is "listening on ADDR:PORT".

The one way the Python tests, the scripts' Python parts and the benchmarks start the emulator
(zelnet-devsim) or a benchmark server and learn its port. Standard library only: the benchmarks
and the end-to-end scripts import it from this folder without pytest."""
import os
import re
import select
import shutil
import subprocess
import threading
import time

LISTENING = re.compile(r"listening on (\S+):(\d+)\n?")


class StartError(RuntimeError):
    """The process ended or said nothing within the wait instead of reporting its port."""


def devsim_program():
    """$ZELNET_DEVSIM, else zelnet-devsim on PATH; StartError when there is neither."""
    program = os.environ.get("ZELNET_DEVSIM") or shutil.which("zelnet-devsim")
    if not program:
        raise StartError("no emulator: set ZELNET_DEVSIM to zelnet-devsim or put it on PATH")
    return program


class Listener:
    """Starts argv and reads its first line within `wait` seconds: .address and .port are what
    it reported. More lines can be read with line() until drain() starts reading them away, so
    that a full pipe never holds the process up. stderr goes where the caller says (a file, or
    DEVNULL); stdin is closed."""

    def __init__(self, argv, env=None, stderr=subprocess.DEVNULL, wait=10):
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=stderr,
                                        stdin=subprocess.DEVNULL, env=env)
        self._drain = None
        self._wait = wait
        first = self.line()
        match = LISTENING.fullmatch(first)
        if match is None:
            self.stop()
            raise StartError(f"{os.path.basename(argv[0])} did not report its port: {first!r}")
        self.address = match.group(1)
        self.port = int(match.group(2))

    def line(self):
        """The next line on stdout, its end included; "" when the process ended or wrote no
        whole line within the wait."""
        deadline = time.monotonic() + self._wait
        out = self.process.stdout
        text = b""
        while not text.endswith(b"\n"):
            # One byte a read: nothing is taken from the pipe beyond this line.
            if not select.select([out], [], [], max(deadline - time.monotonic(), 0))[0]:
                return ""
            byte = os.read(out.fileno(), 1)
            if not byte:
                return ""
            text += byte
        return text.decode()

    def drain(self):
        """Reads away whatever else the process prints, until it ends."""
        if self._drain is None:
            self._drain = threading.Thread(target=self._read_away, daemon=True)
            self._drain.start()

    def _read_away(self):
        while os.read(self.process.stdout.fileno(), 65536):
            pass

    def stop(self, wait=10):
        """SIGTERM, then SIGKILL after `wait` seconds; the exit status (negative: the signal)."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(wait)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self._drain is not None:
            self._drain.join(timeout=wait)  # ends at the process's end of output
        self.process.stdout.close()
        return self.process.returncode
