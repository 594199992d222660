"""Fixtures: an emulator of the device server on a free loopback port.

The emulator is $ZELNET_DEVSIM, else zelnet-devsim on PATH; the library is found as the package
finds it (set ZELNET_LIBRARY to the built one)."""
import os
import tempfile

import pytest

from devsim_process import Listener, StartError, devsim_program

NAME = "test-device"
HWID = "ZN-PYTEST-0001"
SECRET = "py-secret"


class Devsim:
    """A running emulator; .port is the one it reported in its first line."""

    def __init__(self, secret=SECRET, extra=()):
        self.log = tempfile.TemporaryFile(mode="w+")
        try:
            self.listener = Listener(
                [devsim_program(), "--listen", "127.0.0.1:0", "--name", NAME, "--hwid", HWID,
                 *extra],
                env=dict(os.environ, ZELNET_DEVSIM_SECRET=secret), stderr=self.log)
        except StartError as error:
            self.log.seek(0)
            log = self.log.read()
            self.log.close()
            pytest.fail(f"{error} {log!r}")
        self.listener.drain()
        self.host = "127.0.0.1"
        self.port = self.listener.port

    def stop(self):
        self.listener.stop()
        self.log.close()


@pytest.fixture
def devsim():
    server = Devsim()
    yield server
    server.stop()
