"""The emulator with its web workbench, and the library through the zelnet tool, for the tests
of the page and the API.

ZELNET_DEVSIM and ZELNET_CLI name the programs (CTest sets them); ZELNET_ARTIFACTS the folder for
what a test leaves to look at (the page's screenshot)."""
import contextlib
import http.client
import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "python", "tests"))
from devsim_process import Listener, StartError  # noqa: E402

SECRET = "bench-secret"
NAME = "bench-a"
HWID = "ZN-BENCH-0001"


def program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.fail(f"{variable} is not set: run the tests through ctest")
    return path


class Emulator:
    """A running zelnet-devsim with --http; .port, .http ('ADDR:PORT') and .token from its first
    lines."""

    def __init__(self, *extra, env=None, http="127.0.0.1:0"):
        self.log = tempfile.TemporaryFile(mode="w+")
        environment = dict(os.environ, ZELNET_DEVSIM_SECRET=SECRET, **(env or {}))
        argv = [program("ZELNET_DEVSIM"), "--listen", "127.0.0.1:0", "--name", NAME, "--hwid",
                HWID, "--threads", "2", "--http", http, *extra]
        try:
            self.listener = Listener(argv, env=environment, stderr=self.log)
        except StartError as error:
            pytest.fail(f"{error} {self.stderr()!r}")
        self.port = self.listener.port
        second = self.listener.line()
        match = re.fullmatch(r"http listening on (\S+)\n", second)
        if match is None:
            self.stop()
            pytest.fail(f"no http listening line: {second!r} {self.stderr()!r}")
        self.http = match.group(1)
        self.token = None
        if "--http-token-env" not in extra:
            line = self.listener.line()
            match = re.fullmatch(r"http token ([0-9A-F]{32})\n", line)
            if match is None:
                self.stop()
                pytest.fail(f"no token line: {line!r}")
            self.token = match.group(1)
        self.listener.drain()

    def stderr(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        """Stops it with SIGTERM; its exit status."""
        return self.listener.stop(wait=20)

    # --- HTTP ----------------------------------------------------------------------------------
    def request(self, method, path, body=None, token="own", headers=None, raw=None):
        """(status, parsed JSON or bytes, headers) of one request. body is sent as JSON; raw as
        it is; token "own" sends the start's token with any body."""
        host, port = self.http.rsplit(":", 1)
        connection = http.client.HTTPConnection(host, int(port), timeout=10)
        sent = dict(headers or {})
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
        if data is not None:
            sent.setdefault("Content-Type", "application/json")
            if token == "own":
                token = self.token
            if token:
                sent.setdefault("Authorization", "Bearer " + token)
        connection.request(method, path, body=data, headers=sent)
        response = connection.getresponse()
        payload = response.read()
        connection.close()
        kind = response.getheader("Content-Type", "")
        if kind.startswith("application/json"):
            payload = json.loads(payload)
        return response.status, payload, dict(response.getheaders())

    def state(self):
        status, state, _ = self.request("GET", "/api/state")
        assert status == 200
        return state

    def put_faults(self, rules):
        status, reply, _ = self.request("PUT", "/api/faults", {"faults": rules})
        assert status == 200, reply
        return reply

    @contextlib.contextmanager
    def events(self, start="now"):
        """A queue that gets (type, data) for every event of the stream, from now on."""
        host, port = self.http.rsplit(":", 1)
        connection = http.client.HTTPConnection(host, int(port), timeout=30)
        path = "/api/events"
        if start != "now":
            path += f"?from={start}"
        connection.request("GET", path)
        response = connection.getresponse()
        assert response.status == 200
        assert response.getheader("Content-Type").startswith("text/event-stream")
        got = queue.Queue()

        def read():
            kind = None
            try:
                for line in response:
                    line = line.decode().rstrip("\n")
                    if line.startswith("event: "):
                        kind = line[7:]
                    elif line.startswith("data: "):
                        got.put((kind, json.loads(line[6:])))
            except Exception:  # the stream was shut down under the reader
                pass

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            yield got
        finally:
            connection.sock.shutdown(2)
            connection.close()
            reader.join(timeout=10)

    # --- the library, through the zelnet tool ---------------------------------------------------
    def zelnet(self, *command, find=None):
        """The JSON line of one zelnet command against this emulator (connect, [find,] login,
        command)."""
        argv = [program("ZELNET_CLI"), "--port", str(self.port), "--json"]
        if find:
            argv += ["--find", find]
        argv += ["--login", *command]
        done = subprocess.run(argv, capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, ZELNET_SECRET=SECRET))
        lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        assert lines, f"zelnet {command}: {done.stdout!r} {done.stderr!r}"
        return lines[-1]


def wait_for(events, predicate, timeout):
    """The first event from the queue that predicate(type, data) accepts within timeout seconds;
    None when none came."""
    import time
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return None
        try:
            kind, data = events.get(timeout=left)
        except queue.Empty:
            return None
        if predicate(kind, data):
            return kind, data


@pytest.fixture
def emulator():
    running = Emulator()
    yield running
    assert running.stop() == 0, running.stderr()
