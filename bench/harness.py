#!/usr/bin/env python3
"""Runs every benchmark side by side, interleaved and repeated, and reports medians.

Called by bench/run after the build. Prints the measurements and the targets, writes
OUT/results.csv (metric,value,target,met), OUT/results.png when matplotlib is importable, and
BUILD/results.md (the same tables in Markdown) plus the callgrind listings in BUILD.
"""
import argparse
import csv
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import types

SECRET = "bench-secret"
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "python", "tests"))
from devsim_process import Listener, StartError  # noqa: E402


class Server(Listener):
    """A server process whose first stdout line is 'listening on 127.0.0.1:PORT', pinned to `cpu`
    when one is given."""

    def __init__(self, name, argv, cpu=None, env=None, start_wait=10):
        self.name = name
        if cpu is not None:
            argv = ["taskset", "-c", str(cpu)] + argv
        try:
            super().__init__(argv, env=env, wait=start_wait)
        except StartError as error:
            raise RuntimeError(f"{name}: {error}") from None
        self.drain()

    def stop(self, wait=3):
        super().stop(wait)


# Clients of the burst before the after-burst load row: more than the emulator's event loops.
BurstClients = 64


def run(argv, cpu=None, timeout=30, env=None):
    """Runs one client; its last stdout line split into words ([] for none), None on failure."""
    if cpu is not None:
        argv = ["taskset", "-c", str(cpu)] + argv
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        print(f"  timed out: {' '.join(argv)}", file=sys.stderr)
        return None
    if done.returncode != 0:
        print(f"  failed ({done.returncode}): {' '.join(argv)}: {done.stderr.strip()}",
              file=sys.stderr)
        return None
    lines = done.stdout.strip().splitlines()
    return lines[-1].split() if lines else []


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def paired_ratio(a, b):
    """Median over rounds of a/b, each round's pair measured back to back."""
    return median([x / y if x and y else None for x, y in zip(a, b)])


def rotated(items, r):
    r %= len(items)
    return items[r:] + items[:r]


def pick_cpu():
    """The allowed CPU that was idlest over half a second (others' work shares CPUs too)."""
    cpus = sorted(os.sched_getaffinity(0))

    def idle():
        times = {}
        with open("/proc/stat") as f:
            for line in f:
                fields = line.split()
                if fields[0].startswith("cpu") and fields[0][3:].isdigit():
                    times[int(fields[0][3:])] = int(fields[4]) + int(fields[5])
        return times

    try:
        before = idle()
        time.sleep(0.5)
        after = idle()
        middle = cpus[len(cpus) // 2]
        return max(cpus, key=lambda c: (after.get(c, 0) - before.get(c, 0), -abs(c - middle)))
    except (OSError, ValueError, IndexError):
        return cpus[len(cpus) // 2]


def source_state():
    """The commit measured, and whether the measured code had uncommitted changes."""
    try:
        head = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--", "transport",
                                "platform", "library", "include", "tools/devsim", "bench",
                                ":!bench/results.csv", ":!bench/results.png"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        return "unknown commit"
    return f"commit {head}" + (" with uncommitted changes" if dirty else "")


# --- callgrind ------------------------------------------------------------------------------------

def short_name(where):
    """'file:function(args) [object]' as a readable function name."""
    obj = re.search(r"\[([^\]]*)\]\s*$", where)
    name = re.sub(r"\s*\[[^\]]*\]\s*$", "", where)
    head = name.split("(")[0]
    if ":" in head and not head.startswith(("zelnet", "asio", "std", "(anonymous")):
        name = name.split(":", 1)[1]
    name = name.replace("[abi:cxx11]", "")
    name = re.sub(r"\s*\[clone [^\]]*\]", "", name)
    while re.search(r"<[^<>]*>", name):  # template arguments, innermost first
        name = re.sub(r"<[^<>]*>", "", name)
    name = re.sub(r"\((?:[^()]|\([^()]*\))*\)( const)?$", "", name) or name
    returned = re.match(r"^[\w:]+\s+(\S*::\S.*)$", name)  # a template's return type
    if returned:
        name = returned.group(1)
    if name.startswith("0x") and obj:
        name = f"{name} in {os.path.basename(obj.group(1))}"
    return name


def annotate(out_file, listing=None):
    """Total instructions and the inclusive count per function of a callgrind output file."""
    total = None
    with open(out_file) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out_file],
                          capture_output=True, text=True, timeout=120).stdout
    if listing:
        with open(listing, "w") as f:
            f.write(text)
    functions = {}
    pattern = re.compile(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(\S.*)$")
    for line in text.splitlines():
        m = pattern.match(line)
        if m and "PROGRAM TOTALS" not in m.group(2):
            functions[m.group(2)] = functions.get(m.group(2), 0) + int(m.group(1).replace(",", ""))
    return total, functions


def hot_spots(few, many, calls, skip=(), limit=20):
    """Per call, from two profiles that differ by `calls` calls: the heaviest functions
    (inclusive), so that start-up and shut-down cancel."""
    _, f1 = few
    _, f2 = many
    rows = {}
    for where, count in f2.items():
        name = short_name(where)
        if any(s in where for s in skip):
            continue
        per_call = (count - f1.get(where, 0)) / calls
        rows[name] = max(rows.get(name, 0), per_call)
    return sorted(rows.items(), key=lambda kv: -kv[1])[:limit]


def callgrind_client(cpu_bin, port, reads, extra=(), listing=None):
    with tempfile.NamedTemporaryFile(suffix=".callgrind", delete=False) as f:
        out_file = f.name
    try:
        done = run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", cpu_bin,
                    "--port", str(port), "--reads", str(reads), *extra], timeout=180)
        return annotate(out_file, listing) if done is not None else None
    finally:
        os.unlink(out_file)


def callgrind_server(argv, env, cpu_bin, reads, extra=(), listing=None):
    """The server under callgrind while the native driver makes `reads` reads against it."""
    with tempfile.NamedTemporaryFile(suffix=".callgrind", delete=False) as f:
        out_file = f.name
    try:
        server = Server("server under callgrind",
                        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
                         *argv], env=env, start_wait=30)
        try:
            done = run([cpu_bin, "--port", str(server.port), "--reads", str(reads), *extra],
                       timeout=180)
        finally:
            server.stop(wait=30)
        return annotate(out_file, listing) if done is not None else None
    finally:
        os.unlink(out_file)


# --- report ---------------------------------------------------------------------------------------

def num(v, digits=0):
    if v is None:
        return "n/a"
    return f"{v:,.0f}" if digits == 0 else f"{v:.{digits}f}"


UNITS = {1: "exchanges/s", 8: "dumps/s (8 reads of 128 bytes)",
         16: "verified loads/s (8 writes + 8 reads)"}


def write_markdown(path, r):
    out = [f"Measured at {r['source']}; {r['cpus']} CPUs; medians of {r['rounds']} interleaved "
           f"rounds ({r['seconds']} s timed per run); pinned = client and server both on CPU "
           f"{r['pin']} (`taskset -c {r['pin']}`).", "",
           "| contender | unpinned | pinned | unit |", "|---|---:|---:|---|"]
    for name, per_op in r["contenders"]:
        out.append(f"| {name} | {num(median(r['rates'][(name, False)]))} | "
                   f"{num(median(r['rates'][(name, True)]))} | {UNITS[per_op]} |")
    out += ["", f"Load: aggregate exchanges/s of all clients, medians of {r['load_rounds']} rounds "
            f"of {r['load_seconds']} s.", "",
            "| clients | " + " | ".join(r["load_refs"]) + " |",
            "|---:|" + "---:|" * len(r["load_refs"])]
    for c in r["client_counts"]:
        out.append(f"| {c} | " +
                   " | ".join(num(median(r["load"][(k, c)])) for k in r["load_refs"]) + " |")
    out += ["", "| figure | value |", "|---|---:|"]
    out += [f"| {k} | {v} |" for k, v in r["figures"]]
    out += ["", "| metric | value | target | met |", "|---|---:|---|---|"]
    out += [f"| {m} | {v} | {t} | {y} |" for m, v, t, y in r["targets"]]
    for title, rows in r["hot"]:
        if rows:
            out += ["", f"| {title} | instructions per read |", "|---|---:|"]
            out += [f"| `{name}` | {c:,.0f} |" for name, c in rows]
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def plot(path, r):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, (a, b) = plt.subplots(1, 2, figsize=(13, 4.8))
    names = [n for n, per_op in r["contenders"] if per_op == 1]
    xs = list(range(len(names)))
    for offset, is_pinned, label in ((-0.2, False, "unpinned"),
                                     (0.2, True, f"client and server on CPU {r['pin']}")):
        vals = [(median(r["rates"][(n, is_pinned)]) or 0) / 1000 for n in names]
        a.bar([x + offset for x in xs], vals, 0.4, label=label)
    a.set_xticks(xs, names, rotation=25, ha="right")
    a.set_ylabel("thousand exchanges per second")
    a.set_title("One client, request and reply on loopback")
    a.legend()
    for k in r["load_refs"]:
        b.plot(r["client_counts"],
               [(median(r["load"][(k, n)]) or 0) / 1000 for n in r["client_counts"]],
               marker="o", label=k)
    b.set_xscale("log", base=2)
    b.set_xticks(r["client_counts"], [str(n) for n in r["client_counts"]])
    b.set_xlabel("concurrent clients")
    b.set_ylabel("thousand exchanges per second, all clients")
    b.set_title("Server under load")
    b.legend()
    fig.suptitle(f"Medians of interleaved rounds, {r['source']}", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


# --- the run --------------------------------------------------------------------------------------

class Bench:
    """What every measurement needs: the options, the programs, the emulator's command line."""

    def __init__(self, args):
        self.args = args
        self.bindir = bindir = os.path.join(args.build, "bench")
        self.server_bin = os.path.join(bindir, "zelnet-bench-server")
        self.client_bin = os.path.join(bindir, "zelnet-bench-client")
        self.load_bin = os.path.join(bindir, "zelnet-bench-load")
        self.cpu_bin = os.path.join(bindir, "zelnet-bench-cpu")
        devsim_bin = os.path.join(args.build, "bin", "zelnet-devsim")
        self.have_devsim = not args.no_devsim and os.access(devsim_bin, os.X_OK)
        if not self.have_devsim:
            print("no zelnet-devsim: the emulator rows stay empty")
        self.devsim_argv = [devsim_bin, "--listen", "127.0.0.1:0"]
        self.devsim_env = dict(os.environ, ZELNET_DEVSIM_SECRET=SECRET)
        self.login = ["--login", SECRET]
        self.pin = pick_cpu()


def measure_pingpong(b):
    """Ping-pong pairs: every contender once per round, unpinned and pinned."""
    args, pin, login, server_bin, client_bin = b.args, b.pin, b.login, b.server_bin, b.client_bin
    have_devsim, devsim_argv, devsim_env = b.have_devsim, b.devsim_argv, b.devsim_env

    def servers_for(cpu):
        s = {
            "raw": Server("raw", [server_bin, "raw"], cpu),
            "sealed-read": Server("sealed-read", [server_bin, "sealed", "--reply", "read"], cpu),
            "sealed-hwid": Server("sealed-hwid", [server_bin, "sealed", "--reply", "hwid"], cpu),
            "modbus": Server("modbus", [server_bin, "modbus"], cpu),
        }
        if have_devsim:
            s["devsim"] = Server("devsim", devsim_argv, cpu, devsim_env)
        return s

    # name, server, client mode, extra client arguments, exchanges per operation
    contenders = [
        ("raw", "raw", "raw", [], 1),
        ("modbus", "modbus", "modbus", [], 1),
        ("read_presealed", "sealed-read", "lib-read", [], 1),
        ("hwid_presealed", "sealed-hwid", "lib-hwid", [], 1),
    ]
    if have_devsim:
        contenders += [
            ("read_devsim", "devsim", "lib-read", login, 1),
            ("hwid_devsim", "devsim", "lib-hwid", login, 1),
            ("dump_devsim", "devsim", "lib-dump", login, 8),
            ("load_devsim", "devsim", "lib-load", login, 16),
        ]
    rates = {(c[0], p): [] for c in contenders for p in (False, True)}
    fleets = {}
    try:
        fleets = {False: servers_for(None), True: servers_for(pin)}
        for r in range(args.rounds):
            print(f"ping-pong round {r + 1}/{args.rounds}", flush=True)
            for is_pinned in rotated([False, True], r):
                for name, server, mode, extra, _ in rotated(contenders, r):
                    out = run([client_bin, mode, "--port", str(fleets[is_pinned][server].port),
                               "--seconds", str(args.seconds), *extra],
                              pin if is_pinned else None)
                    rates[(name, is_pinned)].append(float(out[1]) if out else None)
    finally:
        for fleet in fleets.values():
            for s in fleet.values():
                s.stop()
    return contenders, rates


def measure_load(b):
    """Servers under load, interleaved; and the emulator after a burst."""
    args, server_bin, load_bin, have_devsim = b.args, b.server_bin, b.load_bin, b.have_devsim
    devsim_argv, devsim_env = b.devsim_argv, b.devsim_env
    # Every connection on a thread of its own sends one pre-sealed hardware-identifier frame and
    # waits for the whole answer; the raw server echoes it from a thread per connection.
    # The emulator stands for a device server with several devices, the connections finding one
    # each in turn, as hosts of a real one do.
    load_devices = ["devsim"] + [f"bench-{i}" for i in range(1, 4)]
    load_devsim_argv = devsim_argv + [
        word for i, name in enumerate(load_devices[1:], 1)
        for word in ("--device", f"name={name},hwid=ZN-BENCH-{i:04d}")]
    client_counts = [1, 16, 256]
    load_refs = ["raw_threads"] + (["devsim"] if have_devsim else [])
    load = {(k, n): [] for k in load_refs for n in client_counts}
    after_burst = []  # devsim, 16 clients, each round after a burst
    fleet = {}
    try:
        fleet["raw_threads"] = Server("raw", [server_bin, "raw"])
        if have_devsim:
            fleet["devsim"] = Server("devsim", load_devsim_argv, None, devsim_env)
        for r in range(args.load_rounds):
            print(f"load round {r + 1}/{args.load_rounds}", flush=True)
            for n in rotated(client_counts, r):
                for k in rotated(load_refs, r):
                    check = ["--check", "--find", ",".join(load_devices)] if k == "devsim" else []
                    out = run([load_bin, "--port", str(fleet[k].port), "--clients", str(n),
                               "--seconds", str(args.load_seconds), "--frame", "hwid", *check],
                              timeout=60)
                    load[(k, n)].append(float(out[1]) if out else None)
            if have_devsim:
                # 16 checked clients after a burst of 64 checked ones, whatever order the round
                # took: a slowdown that earlier connections leave behind shows here.
                check = ["--check", "--find", ",".join(load_devices)]
                for clients, seconds in ((BurstClients, 0.3), (16, args.load_seconds)):
                    out = run([load_bin, "--port", str(fleet["devsim"].port), "--clients",
                               str(clients), "--seconds", str(seconds), "--frame", "hwid", *check],
                              timeout=60)
                after_burst.append(float(out[1]) if out else None)
    finally:
        for s in fleet.values():
            s.stop()
    return client_counts, load_refs, load, after_burst


def measure_reader_while_writing(b):
    """One reader while 4 writers write, with the memory file on the build directory's disk."""
    args, login, client_bin, have_devsim = b.args, b.login, b.client_bin, b.have_devsim
    devsim_argv, devsim_env = b.devsim_argv, b.devsim_env
    alone, writing, write_rates = [], [], []
    if have_devsim:
        scratch = tempfile.mkdtemp(prefix="devsim-memory-", dir=args.build)
        memory_file = os.path.join(scratch, "memory.bin")
        sim = Server("devsim", devsim_argv + ["--memory-file", memory_file], None, devsim_env)
        try:
            for r in range(args.rounds):
                print(f"reader while writing, round {r + 1}/{args.rounds}", flush=True)
                out = run([client_bin, "lib-read-latency", "--port", str(sim.port),
                           "--seconds", str(args.load_seconds), *login])
                alone.append(float(out[2]) if out else None)
                writers = [subprocess.Popen(
                    [client_bin, "lib-write", "--port", str(sim.port), "--address", str(128 * w),
                     "--seconds", str(args.load_seconds + 0.4), *login],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                    for w in range(4)]
                time.sleep(0.2)  # the writers past their warm-up
                out = run([client_bin, "lib-read-latency", "--port", str(sim.port),
                           "--seconds", str(args.load_seconds), *login])
                writing.append(float(out[2]) if out else None)
                for w in writers:
                    line = w.communicate(timeout=60)[0].strip().split()
                    write_rates.append(float(line[1]) if w.returncode == 0 and line else None)
        finally:
            sim.stop()
            for name in os.listdir(scratch):
                os.unlink(os.path.join(scratch, name))
            os.rmdir(scratch)
    return alone, writing, write_rates


def measure_sessions(b):
    """Sessions against raw clients on the same thread-per-connection server; their memory."""
    args, login, server_bin, have_devsim = b.args, b.login, b.server_bin, b.have_devsim
    devsim_argv, devsim_env = b.devsim_argv, b.devsim_env
    bindir = b.bindir
    sessions_bin = os.path.join(bindir, "zelnet-bench-sessions")
    session_counts = [16, 64]
    session_kinds = ["sessions", "raw"]
    sessions = {(k, n): [] for k in session_kinds for n in session_counts}
    session_rss = []
    sealed = Server("sealed-read", [server_bin, "sealed", "--reply", "read"])
    try:
        for r in range(args.load_rounds):
            print(f"sessions round {r + 1}/{args.load_rounds}", flush=True)
            for n in rotated(session_counts, r):
                for k in rotated(session_kinds, r):
                    out = run([sessions_bin, k, "--port", str(sealed.port), "--threads", str(n),
                               "--seconds", str(args.load_seconds)], timeout=60)
                    sessions[(k, n)].append(float(out[1]) if out else None)
    finally:
        sealed.stop()
    if have_devsim:
        print("sessions: resident memory of 1000 open sessions", flush=True)
        sim = Server("devsim", devsim_argv, None, devsim_env)
        try:
            for _ in range(3):
                out = run([sessions_bin, "rss", "--port", str(sim.port), "--sessions", "1000",
                           *login], timeout=120)
                session_rss.append(float(out[1]) if out else None)
        finally:
            sim.stop()
    return session_counts, sessions, session_rss


def count_instructions(b):
    """Instructions per read: two read counts, the difference per read."""
    args, login, server_bin, cpu_bin = b.args, b.login, b.server_bin, b.cpu_bin
    have_devsim, devsim_argv, devsim_env = b.have_devsim, b.devsim_argv, b.devsim_env
    n1, n2 = 200, 1200
    per_read, client_profiles = [], {}
    devsim_client = devsim_server = None
    hot = []
    sealed = Server("sealed-read", [server_bin, "sealed", "--reply", "read"])
    try:
        for r in range(args.cpu_rounds):
            print(f"callgrind round {r + 1}/{args.cpu_rounds}", flush=True)
            for n in rotated([n1, n2], r):
                listing = os.path.join(args.build, "callgrind-client.txt") if n == n2 else None
                client_profiles[n] = callgrind_client(cpu_bin, sealed.port, n, listing=listing)
            if client_profiles[n1] and client_profiles[n2]:
                per_read.append((client_profiles[n2][0] - client_profiles[n1][0]) / (n2 - n1))
    finally:
        sealed.stop()
    if client_profiles.get(n1) and client_profiles.get(n2):
        hot.append(("client, against the pre-sealed server",
                    hot_spots(client_profiles[n1], client_profiles[n2], n2 - n1,
                              skip=("(below main)", "libc_start", "libc-start", ":main ",
                                    "ld-linux"))))
    if have_devsim:
        print("callgrind: client and emulator", flush=True)
        sim = Server("devsim", devsim_argv, None, devsim_env)
        try:
            c1 = callgrind_client(cpu_bin, sim.port, n1, login)
            c2 = callgrind_client(cpu_bin, sim.port, n2, login)
        finally:
            sim.stop()
        if c1 and c2:
            devsim_client = (c2[0] - c1[0]) / (n2 - n1)
        # The emulator makes a keyed cipher object the first time it meets each of the 99 key texts
        # of either direction; 1,000 reads more in both runs leave none to make in the difference.
        s1 = callgrind_server(devsim_argv, devsim_env, cpu_bin, n1 + 1000, login)
        s2 = callgrind_server(devsim_argv, devsim_env, cpu_bin, n2 + 1000, login,
                              os.path.join(args.build, "callgrind-devsim.txt"))
        if s1 and s2 and s1[0] and s2[0]:
            devsim_server = (s2[0] - s1[0]) / (n2 - n1)
            hot.append(("zelnet-devsim, per read request it answers",
                        hot_spots(s1, s2, n2 - n1,
                                  skip=("(below main)", "libc_start", "libc-start", ":main ",
                                        "ld-linux", "Serve(", "::run(", "Run()"))))
    return per_read, devsim_client, devsim_server, hot


def measure_connect_failures(b):
    """Connection failures: how long a refused or unresolvable connect takes."""
    args, client_bin = b.args, b.client_bin
    connect = {"refused": [], "unresolvable": []}
    connect_max = {"refused": 0.0, "unresolvable": 0.0}
    for r in range(args.rounds):
        for kind in rotated(["refused", "unresolvable"], r):
            out = run([client_bin, f"connect-{kind}", "--reps", "10" if kind == "refused" else "3"])
            if out:
                connect[kind].append(float(out[1]))
                connect_max[kind] = max(connect_max[kind], float(out[2]))
    return connect, connect_max


def evaluate(m):
    """The targets: (metric, value, bound, met) for results.csv."""
    have_devsim, rates, load, after_burst = m.have_devsim, m.rates, m.load, m.after_burst
    writing, session_counts, sessions = m.writing, m.session_counts, m.sessions
    session_rss, per_read, devsim_server = m.session_rss, m.per_read, m.devsim_server
    connect = m.connect

    def ratio(a, b, is_pinned):
        if (a, is_pinned) not in rates or (b, is_pinned) not in rates:
            return None
        return paired_ratio(rates[(a, is_pinned)], rates[(b, is_pinned)])

    targets = []

    def target(metric, value, op, bound, digits=3):
        met = value is not None and (value >= bound if op == ">=" else
                                     value <= bound if op == "<=" else value < bound)
        plain = "n/a" if value is None else f"{value:.{digits}f}"
        targets.append((metric, plain, f"{op} {bound}", "yes" if met else "no"))

    for suffix, p in (("", False), ("_pinned", True)):
        target(f"read_presealed_vs_raw{suffix}", ratio("read_presealed", "raw", p), ">=", 0.90)
        target(f"hwid_presealed_vs_raw{suffix}", ratio("hwid_presealed", "raw", p), ">=", 0.90)
    for suffix, p in (("", False), ("_pinned", True)):
        target(f"read_presealed_vs_modbus{suffix}", ratio("read_presealed", "modbus", p), ">=",
               1.2)
        target(f"read_devsim_vs_modbus{suffix}", ratio("read_devsim", "modbus", p), ">=", 1.2)
    for suffix, p, bound in (("", False, 0.85), ("_pinned", True, 0.90)):
        target(f"read_devsim_vs_raw{suffix}", ratio("read_devsim", "raw", p), ">=", bound)
        target(f"hwid_devsim_vs_raw{suffix}", ratio("hwid_devsim", "raw", p), ">=", 0.80)
    target("client_instructions_per_read", median(per_read), "<=", 5500, 0)
    for n in (16, 256):
        target(f"devsim_{n}_clients_vs_raw_threads",
               paired_ratio(load[("devsim", n)], load[("raw_threads", n)]) if have_devsim
               else None, ">=", 0.80)
    target("devsim_16_clients_after_burst_vs_raw_threads",
           paired_ratio(after_burst, load[("raw_threads", 16)]) if have_devsim else None, ">=",
           0.80)
    target("devsim_read_p99_ms_while_writing", median(writing), "<=", 2)
    targets.append(("devsim_instructions_per_read",
                    "n/a" if devsim_server is None else f"{devsim_server:.0f}", "reported", "-"))
    target("connect_refused_ms", median(connect["refused"]), "<", 50)
    for n in session_counts:
        target(f"sessions_{n}_vs_raw_threads",
               paired_ratio(sessions[("sessions", n)], sessions[("raw", n)]), ">=", 0.85)
    target("sessions_1000_rss_mb", median(session_rss), "<=", 50, 2)
    return targets


def gather_figures(m):
    """The figures beside the targets, as (what, value) pairs."""
    have_devsim, client_counts, load, alone = m.have_devsim, m.client_counts, m.load, m.alone
    writing, write_rates, session_counts = m.writing, m.write_rates, m.session_counts
    sessions, session_rss, per_read = m.sessions, m.session_rss, m.per_read
    devsim_client, devsim_server, connect = m.devsim_client, m.devsim_server, m.connect
    connect_max = m.connect_max
    figures = [
        ("client instructions per 128-byte ZelNetRead, pre-sealed server", num(median(per_read))),
        ("client instructions per 128-byte ZelNetRead, emulator", num(devsim_client)),
        ("emulator instructions per 128-byte read request", num(devsim_server)),
        ("ZelNetConnect to a refused port, median (max) ms",
         f"{num(median(connect['refused']), 3)} ({num(connect_max['refused'] or None, 3)})"),
        ("ZelNetConnect to an unresolvable name, median (max) ms",
         f"{num(median(connect['unresolvable']), 3)} "
         f"({num(connect_max['unresolvable'] or None, 3)})"),
    ]
    for n in client_counts:
        if have_devsim:
            figures.append((f"emulator vs thread-per-connection raw server, {n} clients",
                            num(paired_ratio(load[("devsim", n)], load[("raw_threads", n)]), 3)))
    if have_devsim:
        figures += [
            ("one reader's p99 ms, alone, with --memory-file", num(median(alone), 3)),
            ("one reader's p99 ms while 4 writers write, with --memory-file",
             num(median(writing), 3)),
            ("writes/s of each of the 4 writers (acknowledged once on disk)",
             num(median(write_rates))),
        ]
    for n in session_counts:
        figures.append((f"{n} threads: session reads vs raw clients, exchanges/s",
                        f"{num(median(sessions[('sessions', n)]))} vs "
                        f"{num(median(sessions[('raw', n)]))}"))
    figures.append(("1000 open sessions to the emulator, resident MB above the empty process",
                    num(median(session_rss), 2)))
    return figures


def report(args, results, elapsed):
    """Prints the tables and writes results.csv, results.md and the plot."""
    rates, load, load_refs = results["rates"], results["load"], results["load_refs"]
    pin, client_counts, figures = results["pin"], results["client_counts"], results["figures"]
    hot, targets = results["hot"], results["targets"]
    print()
    print(f"Measured at {results['source']}: medians of {args.rounds} interleaved rounds; pinned "
          f"= client and server on CPU {pin}; {elapsed:.0f} s of measuring")
    print(f"  {'contender':<28}{'unpinned':>14}{'pinned':>14}  unit")
    for name, per_op in results["contenders"]:
        print(f"  {name:<28}{num(median(rates[(name, False)])):>14}"
              f"{num(median(rates[(name, True)])):>14}  {UNITS[per_op]}")
    print(f"  {'clients':<28}" + "".join(f"{k:>14}" for k in load_refs) + "  exchanges/s")
    for n in client_counts:
        print(f"  {n:<28}" + "".join(f"{num(median(load[(k, n)])):>14}" for k in load_refs))
    for k, v in figures:
        print(f"  {k}: {v}")
    for title, rows in hot:
        print(f"\n  Instructions per read, {title} (inclusive):")
        for name, count in rows:
            print(f"  {count:>10,.0f}  {name}")
    print(f"\n  {'metric':<34}{'value':>10}  {'target':<10}met")
    for metric, value, bound, met in targets:
        print(f"  {metric:<34}{value:>10}  {bound:<10}{met}")

    csv_path = os.path.join(args.out, "results.csv")
    with open(csv_path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["metric", "value", "target", "met"])
        w.writerows(targets)
    md_path = os.path.join(args.build, "results.md")
    write_markdown(md_path, results)
    print(f"\nwrote {csv_path} and {md_path}")
    try:
        plot(os.path.join(args.out, "results.png"), results)
        print(f"wrote {os.path.join(args.out, 'results.png')}")
    except ImportError:
        print("matplotlib is not available: no plot")
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="build directory with the benchmarks")
    ap.add_argument("--out", required=True, help="directory for results.csv and results.png")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--seconds", type=float, default=0.3, help="timed part of one ping-pong run")
    ap.add_argument("--load-rounds", type=int, default=7)
    ap.add_argument("--load-seconds", type=float, default=0.6)
    ap.add_argument("--cpu-rounds", type=int, default=3)
    ap.add_argument("--no-devsim", action="store_true", help="leave the emulator out")
    args = ap.parse_args()
    b = Bench(args)
    started = time.monotonic()
    contenders, rates = measure_pingpong(b)
    client_counts, load_refs, load, after_burst = measure_load(b)
    alone, writing, write_rates = measure_reader_while_writing(b)
    session_counts, sessions, session_rss = measure_sessions(b)
    per_read, devsim_client, devsim_server, hot = count_instructions(b)
    connect, connect_max = measure_connect_failures(b)
    elapsed = time.monotonic() - started
    m = types.SimpleNamespace(
        have_devsim=b.have_devsim, rates=rates, client_counts=client_counts, load=load,
        after_burst=after_burst, alone=alone, writing=writing, write_rates=write_rates,
        session_counts=session_counts, sessions=sessions, session_rss=session_rss,
        per_read=per_read, devsim_client=devsim_client, devsim_server=devsim_server,
        connect=connect, connect_max=connect_max)

    results = dict(source=source_state(), cpus=len(os.sched_getaffinity(0)), rounds=args.rounds,
                   seconds=args.seconds, pin=b.pin, load_rounds=args.load_rounds,
                   load_seconds=args.load_seconds,
                   contenders=[(c[0], c[4]) for c in contenders], rates=rates, load=load,
                   load_refs=load_refs, client_counts=client_counts, figures=gather_figures(m),
                   targets=evaluate(m), hot=hot)

    return report(args, results, elapsed)


if __name__ == "__main__":
    sys.exit(main())
