"""Fixtures: an emulator of the device server on a free loopback port.

The emulator is $ZELNET_DEVSIM, else zelnet-devsim on PATH; the library is found as the package
finds it (set ZELNET_LIBRARY to the built one)."""
import os
import re
import shutil
import subprocess
import tempfile
import threading

import pytest

NAME = "test-device"
HWID = "ZN-PYTEST-0001"
SECRET = "py-secret"


def devsim_program():
    program = os.environ.get("ZELNET_DEVSIM") or shutil.which("zelnet-devsim")
    if not program:
        pytest.fail("no emulator: set ZELNET_DEVSIM to zelnet-devsim or put it on PATH")
    return program


class Devsim:
    """A running emulator; .port is the one it reported in its first line."""

    def __init__(self, secret=SECRET):
        env = dict(os.environ, ZELNET_DEVSIM_SECRET=secret)
        self.drain = None
        self.log = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(
            [devsim_program(), "--listen", "127.0.0.1:0", "--name", NAME, "--hwid", HWID],
            stdout=subprocess.PIPE, stderr=self.log, env=env, text=True)
        first = self.process.stdout.readline()  # the emulator's first line, or "" when it died
        match = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)\n", first)
        if match is None:
            self.stop()
            self.log.seek(0)
            pytest.fail(f"the emulator did not report its port: {first!r} {self.log.read()!r}")
        # Whatever else it prints is read away, so that a full pipe never holds it up.
        self.drain = threading.Thread(target=self.process.stdout.read, daemon=True)
        self.drain.start()
        self.host = "127.0.0.1"
        self.port = int(match.group(1))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)
        if self.drain is not None:
            self.drain.join(timeout=10)  # ends at the emulator's end of output
        self.process.stdout.close()
        self.log.close()


@pytest.fixture
def devsim():
    server = Devsim()
    yield server
    server.stop()
