"""Several devices behind one emulator: two hosts, each finding its own device, each reading back
only its own writes, each device's memory in a file of its own, and the workbench showing both."""
import os
import subprocess
import tempfile

from conftest import NAME, SECRET, Emulator, program


def shell(emulator, device, secret):
    """A zelnet shell holding its connection to `device`."""
    return subprocess.Popen(
        [program("ZELNET_CLI"), "--port", str(emulator.port), "--json", "--find", device,
         "--login", "shell"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, ZELNET_SECRET=secret))


def command(host, line):
    host.stdin.write(line + "\n")
    host.stdin.flush()
    return host.stdout.readline()


def test_two_hosts_on_two_devices_each_see_only_their_own_memory_and_file():
    with tempfile.TemporaryDirectory() as folder:
        first, second = os.path.join(folder, "a.bin"), os.path.join(folder, "b.bin")
        emulator = Emulator("--memory-file", first, "--device",
                            f"name=bench-b,hwid=ZN-BENCH-0002,secret-env=BENCH_B,memory-file={second}",
                            env={"BENCH_B": "b-secret"})
        try:
            a, b = shell(emulator, NAME, SECRET), shell(emulator, "bench-b", "b-secret")
            try:
                assert '"hwid":"ZN-BENCH-0002"' in command(b, "hwid")
                assert '"ok":true' in command(a, "write 10 AAAAAA")
                assert '"ok":true' in command(b, "write 11 BBBB")
                assert '"hex":"00AAAAAA00"' in command(a, "read 9 5")
                assert '"hex":"0000BBBB00"' in command(b, "read 9 5")
                state = emulator.state()
                assert [d["name"] for d in state["devices"]] == [NAME, "bench-b"]
                assert state["devices"][0]["memory"][18:28] == "00AAAAAA00"
                assert state["devices"][1]["memory"][18:28] == "0000BBBB00"
                assert sorted(c["device"] for c in state["connections"]) == sorted(
                    [NAME, "bench-b"])
                status, _, _ = emulator.request("POST", "/api/devices/bench-b/memory",
                                                {"address": 0, "hex": "CC"})
                assert status == 200
                assert '"hex":"CC"' in command(b, "read 0 1")
                assert '"hex":"00"' in command(a, "read 0 1")
            finally:
                for host in (a, b):
                    host.stdin.close()
                    host.wait(timeout=30)
        finally:
            assert emulator.stop() == 0, emulator.stderr()
        with open(first, "rb") as f:
            assert f.read()[:16] == bytes(10) + b"\xAA\xAA\xAA" + bytes(3)
        with open(second, "rb") as f:
            assert f.read()[:16] == b"\xCC" + bytes(10) + b"\xBB\xBB" + bytes(3)


def test_a_device_option_that_does_not_hold_is_refused_at_start():
    for argv, words in [
        (["--device", "name=b"], "name and hwid"),
        (["--device", "name=b,hwid=x,colour=red"], "unknown key"),
        (["--device", "name=devsim,hwid=x"], "given before"),
        (["--device", "name=b,hwid=x,secret-env=A,secret-file=B"], "exclude"),
        (["--memory-file", "m.bin", "--device", "name=b,hwid=x,memory-file=./m.bin"],
         "its own"),
        (["--device", "name=b;c,hwid=x"], "name"),
    ]:
        with tempfile.TemporaryDirectory() as folder:
            done = subprocess.run([program("ZELNET_DEVSIM"), "--listen", "127.0.0.1:0", *argv],
                                  capture_output=True, text=True, timeout=30, cwd=folder)
        assert done.returncode == 2, argv
        [line] = done.stderr.splitlines()
        assert words in line, (argv, line)
