"""The workbench's JSON API, event stream and metrics, against the real emulator, with the library
(through the zelnet tool) on the device side."""
import os
import subprocess
import tempfile
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import HWID, NAME, SECRET, Emulator, program, wait_for


def test_state_shows_the_device_its_memory_and_open_connections(emulator):
    state = emulator.state()
    assert [(d["name"], d["hwid"], d["login"]) for d in state["devices"]] == [
        (NAME, HWID, "secret")]
    assert state["devices"][0]["memory"] == "00" * 1024
    assert state["connections"] == []
    assert state["faults"] == []

    # A host that holds its connection is listed with what it did.
    shell = subprocess.Popen(
        [program("ZELNET_CLI"), "--port", str(emulator.port), "--json", "--login", "shell"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, ZELNET_SECRET=SECRET))
    try:
        shell.stdin.write("write 1000 4142\n")
        shell.stdin.flush()
        assert '"ok":true' in shell.stdout.readline()
        state = emulator.state()
        assert state["devices"][0]["memory"][2000:2004] == "4142"
        [connection] = state["connections"]
        assert connection["logged_in"] is True
        assert connection["device"] == NAME
        assert connection["peer"].startswith("127.0.0.1:")
        assert connection["requests"] == {"connect": 1, "login": 1, "write": 1}
        assert connection["last_request"]["kind"] == "write"
        assert connection["last_request"]["status"] == 0
    finally:
        shell.stdin.close()
        shell.wait(timeout=30)


def test_a_write_through_the_library_is_an_event_within_a_second(emulator):
    with emulator.events() as events:
        assert emulator.zelnet("write", "700", "C0FFEE")["ok"]
        written = time.monotonic()
        got = wait_for(events, lambda kind, data: kind == "write", 1.0)
        assert got is not None, "no write event within a second"
        assert time.monotonic() - written < 1.0
        _, write = got
        assert (write["device"], write["address"], write["length"], write["hex"]) == (
            NAME, 700, 3, "C0FFEE")
        assert write["conn"] >= 1
        # The connection's close follows.
        assert wait_for(events, lambda kind, data: kind == "close" and
                        data["conn"] == write["conn"], 5) is not None


def test_a_page_that_read_the_state_misses_no_event(emulator):
    seq = emulator.state()["seq"]
    assert emulator.zelnet("write", "0", "01")["ok"]
    with emulator.events(start=seq) as events:
        got = wait_for(events, lambda kind, data: kind == "write", 5)
        assert got is not None and got[1]["hex"] == "01"


def test_memory_written_through_the_api_is_what_the_library_reads(emulator):
    with emulator.events() as events:
        status, reply, _ = emulator.request(
            "POST", f"/api/devices/{NAME}/memory", {"address": 100, "hex": "ab" * 200})
        assert status == 200, reply
        assert reply == {"address": 100, "length": 200}
        # In pieces a network write could carry, each an event from the page (connection 0).
        pieces = [wait_for(events, lambda kind, data: kind == "write", 5) for _ in range(2)]
    assert [(p[1]["conn"], p[1]["address"], p[1]["length"]) for p in pieces] == [
        (0, 100, 128), (0, 228, 72)]
    assert emulator.zelnet("read", "100", "128")["hex"] == "AB" * 128
    assert emulator.zelnet("read", "228", "73")["hex"] == "AB" * 72 + "00"


REFUSALS = [
    # what, path, raw body, headers, token, status, words of the error
    ("bad JSON", f"/api/devices/{NAME}/memory", b"{address: 1", {}, "own", 400, "not JSON"),
    ("no hex", f"/api/devices/{NAME}/memory", b'{"address": 1}', {}, "own", 400, "hex"),
    ("address text", f"/api/devices/{NAME}/memory", b'{"address": "1", "hex": "00"}', {},
     "own", 400, "address"),
    ("odd hex", f"/api/devices/{NAME}/memory", b'{"address": 1, "hex": "abc"}', {}, "own", 422,
     "hexadecimal"),
    ("not hex", f"/api/devices/{NAME}/memory", b'{"address": 1, "hex": "zz"}', {}, "own", 422,
     "hexadecimal"),
    ("past the end", f"/api/devices/{NAME}/memory", b'{"address": 1023, "hex": "0000"}', {},
     "own", 422, "outside"),
    ("below 0", f"/api/devices/{NAME}/memory", b'{"address": -1, "hex": "00"}', {}, "own", 422,
     "outside"),
    ("unknown device", "/api/devices/nobody/memory", b'{"address": 0, "hex": "00"}', {}, "own",
     404, "nobody"),
    ("no token", f"/api/devices/{NAME}/memory", b'{"address": 0, "hex": "11"}', {}, None, 403,
     "token"),
    ("wrong token", f"/api/devices/{NAME}/memory", b'{"address": 0, "hex": "11"}', {},
     "0" * 32, 403, "token"),
    ("other origin", f"/api/devices/{NAME}/memory", b'{"address": 0, "hex": "11"}',
     {"Origin": "http://evil.example"}, "own", 403, "origin"),
    ("other site", f"/api/devices/{NAME}/memory", b'{"address": 0, "hex": "11"}',
     {"Sec-Fetch-Site": "cross-site"}, "own", 403, "site"),
    ("rebound name", f"/api/devices/{NAME}/memory", b'{"address": 0, "hex": "11"}',
     {"Host": "evil.example:80"}, "own", 403, "Host"),
    ("form post", f"/api/devices/{NAME}/memory", b"address=0&hex=11",
     {"Content-Type": "application/x-www-form-urlencoded"}, "own", 415, "application/json"),
    ("bad fault", "/api/faults", b'{"faults": [{"fault": "garble:2"}]}', {}, "own", 422,
     "probability"),
    ("fault on keep-alive", "/api/faults", b'{"faults": [{"fault": "drop:1", "on": ["keep-alive"]}]}',
     {}, "own", 422, "keep-alive"),
    ("faults not a list", "/api/faults", b'{"faults": "drop:1"}', {}, "own", 400, "faults"),
    ("faults without token", "/api/faults", b'{"faults": [{"fault": "drop:1"}]}', {}, None, 403,
     "token"),
]


@pytest.mark.parametrize("what,path,raw,headers,token,status,words", REFUSALS,
                         ids=[r[0] for r in REFUSALS])
def test_a_refused_change_is_a_one_line_json_error_and_changes_nothing(
        emulator, what, path, raw, headers, token, status, words):
    before = emulator.state()
    method = "PUT" if path == "/api/faults" else "POST"
    got, reply, answer = emulator.request(method, path, raw=raw, token=token, headers=headers)
    assert got == status, reply
    assert answer["Content-Type"].startswith("application/json")
    assert set(reply) == {"error"} and words.lower() in reply["error"].lower(), reply
    after = emulator.state()
    assert after["devices"] == before["devices"]
    assert after["faults"] == before["faults"]


def test_reads_from_another_origin_or_a_rebound_name_are_refused_and_no_cors(emulator):
    for headers in ({"Host": "attacker.example:" + emulator.http.rsplit(":", 1)[1]},
                    {"Origin": "http://attacker.example"}):
        for path in ("/", "/api/state", "/metrics"):
            status, reply, _ = emulator.request("GET", path, headers=headers)
            assert status == 403 and "error" in reply, (path, headers)
    status, _, answer = emulator.request("OPTIONS", "/api/faults",
                                         headers={"Origin": "http://" + emulator.http})
    assert status >= 400
    status, _, answer = emulator.request("GET", "/api/state",
                                         headers={"Origin": "http://" + emulator.http})
    assert status == 200
    assert not any(h.lower().startswith("access-control-") for h in answer)
    # The names of the loopback listener itself are fine.
    port = emulator.http.rsplit(":", 1)[1]
    for host in ("localhost:" + port, "127.0.0.1:" + port):
        assert emulator.request("GET", "/api/state", headers={"Host": host})[0] == 200


def test_a_garble_added_through_the_api_makes_the_next_hwid_give_13(emulator):
    assert emulator.zelnet("hwid")["hwid"] == HWID
    with emulator.events() as events:
        reply = emulator.put_faults([{"fault": "garble:1", "on": ["hwid"]}])
        assert reply["faults"] == [{"fault": "garble:1", "on": ["hwid"]}]
        assert wait_for(events, lambda kind, data: kind == "faults", 5) is not None
        hwid = emulator.zelnet("hwid")
        assert hwid["result"] == 13, hwid
        got = wait_for(events, lambda kind, data: kind == "fault", 5)
        assert got is not None and got[1]["fault"] == "garble" and got[1]["kind"] == "hwid"
    # Other kinds are untouched; removing the fault restores the hwid.
    assert emulator.zelnet("read", "0", "1")["ok"]
    assert emulator.request("GET", "/api/faults")[1]["faults"] == reply["faults"]
    emulator.put_faults([])
    assert emulator.zelnet("hwid")["hwid"] == HWID


def metrics(emulator):
    status, text, answer = emulator.request("GET", "/metrics")
    assert status == 200 and answer["Content-Type"].startswith("text/plain")
    found = {}
    for family in text_string_to_metric_families(text.decode()):
        for sample in family.samples:
            found[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return found


def test_metrics_parse_and_count_requests_connections_faults_and_saves():
    with tempfile.TemporaryDirectory() as folder:
        emulator = Emulator("--memory-file", os.path.join(folder, "memory.bin"))
        try:
            for _ in range(3):
                assert emulator.zelnet("hwid")["ok"]
            assert emulator.zelnet("write", "5", "0102")["ok"]
            assert emulator.request("POST", f"/api/devices/{NAME}/memory",
                                    {"address": 9, "hex": "03"})[0] == 200
            emulator.put_faults([{"fault": "duplicate:1", "on": ["read"]}])
            assert emulator.zelnet("read", "5", "2")["hex"] == "0102"
            found = metrics(emulator)
            with open(os.path.join(folder, "memory.bin"), "rb") as f:
                assert f.read()[5:10] == b"\x01\x02\x00\x00\x03"
        finally:
            assert emulator.stop() == 0, emulator.stderr()

    def requests(kind, status):
        return found[("zelnet_devsim_requests_total",
                      (("device", NAME), ("kind", kind), ("status", str(status))))]

    assert requests("hwid", 0) == 3
    assert requests("connect", 10) == 5
    assert requests("write", 0) == 1
    assert found[("zelnet_devsim_connections_open", ())] == 0
    assert found[("zelnet_devsim_faults_total", (("fault", "duplicate"),))] == 1
    assert found[("zelnet_devsim_faults_total", (("fault", "garble"),))] == 0
    device = (("device", NAME),)
    # The save at start, the library's write, the page's write.
    assert found[("zelnet_devsim_saves_total", device)] >= 2
    assert found[("zelnet_devsim_save_failures_total", device)] == 0
    saves = found[("zelnet_devsim_saves_total", device)]
    assert found[("zelnet_devsim_save_duration_seconds_count", device)] == saves
    assert found[("zelnet_devsim_save_duration_seconds_bucket",
                  (("device", NAME), ("le", "+Inf")))] == saves


def test_the_page_carries_the_fresh_token_on_loopback_only_and_comes_from_the_emulator(emulator):
    status, page, answer = emulator.request("GET", "/")
    assert status == 200
    assert emulator.token.encode() in page
    policy = answer["Content-Security-Policy"]
    assert "default-src 'self'" in policy and "frame-ancestors 'none'" in policy
    for asset in (b"/app.js", b"/app.css"):
        assert asset in page
        assert emulator.request("GET", asset.decode())[0] == 200
    assert b"http://" not in page and b"https://" not in page


def test_a_given_token_is_needed_and_stays_out_of_the_page():
    token = "given-token-0123456789"
    emulator = Emulator("--http-token-env", "BENCH_TOKEN", env={"BENCH_TOKEN": token})
    try:
        assert token.encode() not in emulator.request("GET", "/")[1]
        body = {"address": 0, "hex": "77"}
        path = f"/api/devices/{NAME}/memory"
        assert emulator.request("POST", path, body, token="0" * 32)[0] == 403
        assert emulator.request("POST", path, body, token=token)[0] == 200
    finally:
        assert emulator.stop() == 0


@pytest.mark.parametrize("argv,env,words", [
    (["--http", "0.0.0.0:0"], {}, "--http-token-env"),
    (["--http", "127.0.0.1:0", "--http-token-env", "BENCH_UNSET"], {}, "not set"),
    (["--http", "127.0.0.1:0", "--http-token-env", "BENCH_TOKEN"], {"BENCH_TOKEN": "short"},
     "16 to 256"),
    (["--http", "127.0.0.1"], {}, "ADDR:PORT"),
])
def test_unsafe_or_bad_http_options_are_refused_at_start(argv, env, words):
    done = subprocess.run([program("ZELNET_DEVSIM"), "--listen", "127.0.0.1:0", *argv],
                          capture_output=True, text=True, timeout=30,
                          env=dict(os.environ, **env))
    assert done.returncode == 2
    assert done.stdout == ""
    [line] = done.stderr.splitlines()
    assert words in line


def test_a_non_loopback_address_serves_with_its_token():
    token = "lan-token-0123456789ab"
    emulator = Emulator("--http-token-env", "BENCH_TOKEN", env={"BENCH_TOKEN": token},
                        http="0.0.0.0:0")
    try:
        port = emulator.http.rsplit(":", 1)[1]
        assert emulator.request("GET", "/api/state",
                                headers={"Host": "127.0.0.1:" + port})[0] == 200
        assert emulator.request("GET", "/api/state",
                                headers={"Host": "devsim.example:" + port})[0] == 403
        assert emulator.request("PUT", "/api/faults", {"faults": []}, token=token,
                                headers={"Host": "127.0.0.1:" + port})[0] == 200
    finally:
        assert emulator.stop() == 0
