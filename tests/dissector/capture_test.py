#!/usr/bin/env python3
"""The dissector plugin against a live capture.

Starts the emulator on a free loopback port, captures its port with dumpcap while
dissector-traffic runs a host session and sends malformed frames, then reads the capture with
tshark (two passes) and the built plugin, and checks every frame against what dissector-traffic
recorded it sent and received: direction, kind, plain text, status, fields, the request/reply
link and the warnings; that the login secret shows only with the preference on, in no output
form otherwise; and that no output form passes on a control byte from the wire.

tshark run as root ignores personal plugins, so as root it runs as an unprivileged user whose
HOME is a temporary folder holding ~/.local/lib/wireshark/plugins/<release>/epan/zelnet.so, put
there by `cmake --install --component dissector`.
"""
import argparse
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python",
                                "tests"))
from devsim_process import Listener, StartError  # noqa: E402

SKIP = 77
UNPRIVILEGED = 65534  # nobody / nogroup
NAME = "dev1"
HWID = "ZN-0001"
EXPERTS = {
    "zelnet.layout.no_hash",
    "zelnet.layout.no_zero",
    "zelnet.layout.fill",
    "zelnet.layout.no_end",
    "zelnet.unseal",
    "zelnet.key.range",
    "zelnet.status.invalid",
    "zelnet.text.open",
}
STRING_FIELDS = ["zelnet.key", "zelnet.text", "zelnet.kind", "zelnet.hwid", "zelnet.login",
                 "_ws.col.Info"]
# Every way tshark shows a capture, as arguments after -r: each is checked for the secret and
# for control bytes. The last reads every segment on its own, so frames arrive cut short.
OUTPUT_FORMS = [
    [],
    ["-V"],
    ["-V", "-o", "zelnet.show_login:FALSE"],
    ["-x"],
    ["-T", "json"],
    ["-T", "pdml"],
    ["-T", "fields"] + [a for f in STRING_FIELDS for a in ("-e", f)],
    ["-q", "-z", "expert"],
    ["-V", "-o", "tcp.desegment_tcp_streams:FALSE"],
]
# Bytes no output may hold: C0 controls but tab and line feed, DEL, and C1 controls in UTF-8.
CONTROL = re.compile(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")
WAIT_SECONDS = 30


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


class Analyser:
    """tshark over one capture file, as a user whose personal plugins it loads."""

    def __init__(self, home, capture, port, other_port):
        self.home = home
        self.capture = capture
        self.port = port
        self.other_port = other_port

    def run(self, *arguments, check=True, text=True):
        # The emulator's port through the preference, the other server's through Decode As.
        command = ["tshark", "-r", self.capture, "-o", "zelnet.tcp.port:%d" % self.port,
                   "-d", "tcp.port==%d,zelnet" % self.other_port]
        command += list(arguments)
        command = ["env", "HOME=" + self.home] + command
        if os.geteuid() == 0:
            command = ["setpriv", "--reuid=%d" % UNPRIVILEGED, "--regid=%d" % UNPRIVILEGED,
                       "--clear-groups", "--"] + command
        # Bytes that are not UTF-8 are a finding of the checks, not a failure to read the output.
        decoding = {"encoding": "utf-8", "errors": "replace"} if text else {}
        done = subprocess.run(command, cwd=self.home, capture_output=True, **decoding)
        if check and done.returncode != 0:
            fail("%s: exit %d\n%s" % (" ".join(command), done.returncode, done.stderr))
        return done

    def packets_seen(self):
        if not os.path.exists(self.capture):
            return False
        os.chmod(self.capture, 0o644)
        done = self.run("-c", "1", "-T", "fields", "-e", "frame.number", check=False)
        return done.returncode == 0 and done.stdout.strip() != ""

    def pdu_count(self):
        done = self.run("-Y", "zelnet", "-T", "fields", "-E", "occurrence=a", "-E",
                        "aggregator=,", "-e", "zelnet.direction", check=False)
        if done.returncode != 0:
            return -1  # the file is still being written
        return sum(len(line.split(",")) for line in done.stdout.splitlines() if line)


def flatten(node, into):
    """Every field of a JSON tree, subtrees included, as name -> list of values."""
    for name, value in node.items():
        for v in value if isinstance(value, list) else [value]:
            into.setdefault(name, []).append("" if isinstance(v, dict) else v)
            if isinstance(v, dict):
                flatten(v, into)
    return into


def decoded_frames(analyser, *options):
    """One dict per zelnet PDU, in capture order: its fields, frame number and segment count."""
    done = analyser.run("-2", "-Y", "zelnet", "-T", "json", "--no-duplicate-keys", *options)
    frames = []
    for packet in json.loads(done.stdout):
        layers = packet["_source"]["layers"]
        number = int(flatten(layers["frame"], {})["frame.number"][0])
        segments = flatten(layers.get("tcp.segments", {}), {}).get("tcp.segment.count", ["1"])
        pdus = layers["zelnet"] if isinstance(layers["zelnet"], list) else [layers["zelnet"]]
        for pdu in pdus:
            fields = flatten(pdu, {})
            frames.append({"frame": number, "segments": int(segments[0]), "fields": fields})
    return frames


def one(fields, name):
    values = fields.get(name, [])
    return values[0] if len(values) == 1 else (None if not values else values)


def compare(expected, frames):
    problems = []
    if len(frames) != len(expected):
        problems.append("%d zelnet frames decoded, %d sent" % (len(frames), len(expected)))
    for index, (want, got) in enumerate(zip(expected, frames)):
        fields = got["fields"]
        where = "frame %d (#%d sent)" % (got["frame"], index)

        def check(what, wanted, actual):
            if str(wanted) != str(actual):
                problems.append("%s: %s is %r, expected %r" % (where, what, actual, wanted))

        check("zelnet.direction", want["direction"], one(fields, "zelnet.direction"))
        for key in ("kind", "text", "key", "login", "hwid", "data", "status", "length", "address",
                    "size"):
            if key in want:
                actual = one(fields, "zelnet." + key)
                if key == "data" and isinstance(actual, str):
                    actual = actual.replace(":", "")
                check("zelnet." + key, want[key], actual)
        if want.get("opaque"):
            for key in ("zelnet.text", "zelnet.kind"):
                if key in fields:
                    problems.append("%s: shows %s for a frame that does not unseal" % (where, key))
        if "segments" in want:
            check("TCP segments", want["segments"], got["segments"])
        warnings = sorted(name for name in fields if name in EXPERTS)
        check("warnings", sorted(want["warnings"]), warnings)

        if "answers" in want:
            request = frames[want["answers"]] if want["answers"] < len(frames) else None
            if request is not None:
                check("zelnet.request_in", request["frame"], one(fields, "zelnet.request_in"))
                check("zelnet.reply_in of its request", got["frame"],
                      one(request["fields"], "zelnet.reply_in"))
            if "zelnet.time" not in fields:
                problems.append("%s: no zelnet.time" % where)
        elif want["direction"] == 0 and "zelnet.reply_in" in fields:
            answered = {e.get("answers") for e in expected}
            if index not in answered:
                problems.append("%s: names a reply, but none was sent" % where)
    return problems


def masked(expected, secret):
    """What the default preference shows: the login text as "*"."""
    shown = []
    for want in expected:
        want = dict(want)
        if "login" in want:
            want["text"] = want.pop("masked")
            want["login"] = "*"
        shown.append(want)
    return shown


def output_problems(analyser, secret):
    """The secret in any output form without the preference, a control byte in any at all."""
    problems = []
    for form in OUTPUT_FORMS:
        for option in ([], ["-o", "zelnet.show_login:TRUE"]):
            arguments = ["-2"] + form + option
            output = analyser.run(*arguments, text=False).stdout
            where = "tshark %s" % " ".join(arguments)
            if not option and secret.encode() in output:
                problems.append("the secret appears in " + where)
            control = CONTROL.search(output)
            if control:
                problems.append("%s passes on the control byte %r" % (where, control.group()))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--traffic", required=True)
    args = parser.parse_args()
    for tool in ("dumpcap", "tshark") + (("setpriv",) if os.geteuid() == 0 else ()):
        if shutil.which(tool) is None:
            fail("%s is not installed (scripts/install-deps installs it)" % tool)

    work = tempfile.mkdtemp(prefix="zelnet-dissector-")
    os.chmod(work, 0o755)
    home = os.path.join(work, "home")
    os.mkdir(home)
    subprocess.run([args.cmake, "--install", args.build_dir, "--component", "dissector",
                    "--prefix", os.path.join(home, ".local")], check=True,
                   stdout=subprocess.DEVNULL)
    if os.geteuid() == 0:
        for root, dirs, files in os.walk(home):
            for entry in dirs + files + ["."]:
                os.chown(os.path.join(root, entry), UNPRIVILEGED, UNPRIVILEGED)
    capture = os.path.join(work, "capture.pcapng")
    secret = "Zs" + secrets.token_hex(8)

    try:
        devsim = Listener([args.devsim, "--listen", "127.0.0.1:0", "--name", NAME, "--hwid", HWID],
                          env=dict(os.environ, ZELNET_DEVSIM_SECRET=secret), stderr=None)
    except StartError as error:
        fail("emulator did not start: %s" % error)
    devsim.drain()
    dumpcap = None
    ok = False
    try:
        port = devsim.port

        # dissector-traffic serves on this socket too, with replies the emulator never sends.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        other_port = listener.getsockname()[1]

        dumpcap = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f",
                                    "tcp port %d or tcp port %d" % (port, other_port),
                                    "-w", capture], stderr=subprocess.PIPE, text=True)
        said = ""
        while "Capturing on" not in said:
            line = dumpcap.stderr.readline()
            if not line:
                dumpcap.wait()
                print("SKIP: dumpcap cannot capture on lo (root or capture rights needed): " +
                      said.strip())
                sys.exit(SKIP)
            said += line

        # dumpcap reports itself started before its filter sees packets: probe connections
        # until one reaches the file.
        analyser = Analyser(home, capture, port, other_port)
        deadline = time.monotonic() + WAIT_SECONDS
        while not analyser.packets_seen():
            if time.monotonic() > deadline:
                fail("dumpcap captured nothing on lo within %d s" % WAIT_SECONDS)
            socket.create_connection(("127.0.0.1", port)).close()
            time.sleep(0.1)

        recorded = os.path.join(work, "expected.jsonl")
        subprocess.run([args.traffic, str(port), NAME, secret, HWID, recorded,
                        str(listener.fileno())], check=True, pass_fds=[listener.fileno()])
        listener.close()
        with open(recorded) as lines:
            expected = [json.loads(line) for line in lines]

        # Every frame sent must reach the file before dumpcap stops.
        deadline = time.monotonic() + WAIT_SECONDS
        while analyser.pdu_count() < len(expected):
            if time.monotonic() > deadline:
                break
            time.sleep(0.1)
        dumpcap.send_signal(signal.SIGINT)
        dumpcap.wait(timeout=WAIT_SECONDS)
        os.chmod(capture, 0o644)

        problems = compare(masked(expected, secret), decoded_frames(analyser))
        shown = decoded_frames(analyser, "-o", "zelnet.show_login:TRUE")
        problems += ["show_login on: " + p for p in compare(expected, shown)]

        problems += output_problems(analyser, secret)
        details = analyser.run("-2", "-V", "-o", "zelnet.show_login:TRUE").stdout
        if "Login text: " + secret not in details:
            problems.append("show_login on: tshark -V does not show the login text")

        if problems:
            print("capture kept in " + work)
            fail("\n  ".join([""] + problems))
        print("%d frames decoded as sent" % len(expected))
        ok = True
    finally:
        if dumpcap is not None and dumpcap.poll() is None:
            dumpcap.terminate()
            dumpcap.wait()
        devsim.stop()
        if ok:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
