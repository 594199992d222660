#!/usr/bin/env python3
"""Runs every benchmark side by side, interleaved and repeated, and reports medians.

Called by bench/run after the build. Prints the measurements and the targets, writes
results.csv (metric,value,target,met) and, when matplotlib is importable, results.png.
"""
import argparse
import csv
import os
import re
import select
import statistics
import subprocess
import sys
import tempfile
import time

SECRET = "bench-secret"


class Server:
    """A server process whose first stdout line is 'listening on 127.0.0.1:PORT'."""

    def __init__(self, name, argv, cpu=None, env=None):
        self.name = name
        if cpu is not None:
            argv = ["taskset", "-c", str(cpu)] + argv
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL, env=env)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().decode() if ready else ""
        m = re.match(r"listening on 127\.0\.0\.1:(\d+)\s*$", line)
        if not m:
            self.stop()
            raise RuntimeError(f"{name}: no 'listening on' line (got {line!r})")
        self.port = int(m.group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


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


def rotated(items, r):
    r %= len(items)
    return items[r:] + items[:r]


def pick_cpu():
    cpus = sorted(os.sched_getaffinity(0))
    return cpus[len(cpus) // 2]


def hot_spots(profile_path, reads, limit=22):
    """The heaviest functions of a callgrind_annotate --inclusive listing, per read."""
    if not os.path.exists(profile_path):
        return []
    rows = []
    pattern = re.compile(r"^\s*([\d,]+) \(\s*([\d.]+)%\)\s+(\S.*)$")
    skip = ("PROGRAM TOTALS", "libc-start", "libc_start_call_main", "(below main)", "ld-linux",
            ":main ", "ZelNetRead [")
    for line in open(profile_path):
        m = pattern.match(line)
        if not m or any(s in m.group(3) for s in skip):
            continue
        where = m.group(3)
        obj = re.search(r"\[([^\]]*)\]\s*$", where)
        lib = os.path.basename(obj.group(1)) if obj else ""
        name = re.sub(r"\s*\[[^\]]*\]\s*$", "", where)
        name = name.split(":", 1)[1] if ":" in name.split("(")[0] else name
        name = re.sub(r"\[abi:cxx11\]", "", name)
        name = re.sub(r"\(.*\)$", "", name) or name
        if name.startswith("0x"):
            name = f"{name} ({lib})"
        rows.append((name, int(m.group(1).replace(",", "")) / reads, float(m.group(2))))
        if len(rows) == limit:
            break
    return rows


def write_markdown(path, args, pin, contenders, rates, load, load_refs, client_counts, per_read,
                   inside_per_read, per_read_devsim, connect, connect_max, targets, hot):
    """The tables of one run as Markdown, for docs/performance.md."""
    def n(v, digits=0):
        return "n/a" if v is None else (f"{v:,.0f}" if digits == 0 else f"{v:.{digits}f}")

    out = [f"Medians of {args.rounds} interleaved rounds ({args.seconds} s timed per run); pinned ="
           f" client and server both on CPU {pin} (`taskset -c {pin}`).", "",
           "| contender | unpinned | pinned | unit |", "|---|---:|---:|---|"]
    for name, _, _, _, per_op in contenders:
        unit = "exchanges/s" if per_op == 1 else (
            "dumps/s (8 reads)" if name.startswith("dump") else "verified loads/s (8 writes + 8 reads)")
        out.append(f"| {name} | {n(median(rates[(name, False)]))} | "
                   f"{n(median(rates[(name, True)]))} | {unit} |")
    out += ["", f"Load: aggregate exchanges/s, medians of {args.load_rounds} rounds of "
            f"{args.load_seconds} s.", "",
            "| clients | " + " | ".join(load_refs) + " |", "|---:|" + "---:|" * len(load_refs)]
    for c in client_counts:
        out.append(f"| {c} | " + " | ".join(n(median(load[(k, c)])) for k in load_refs) + " |")
    out += ["", f"Client instructions per 128-byte ZelNetRead: {n(per_read)} (difference method);"
            f" {n(inside_per_read)} counted inside ZelNetRead alone; {n(per_read_devsim)} against"
            " the emulator (whose replies change key).", "",
            f"ZelNetConnect, refused port: median {n(median(connect['refused']), 3)} ms "
            f"(max {n(connect_max['refused'] or None, 3)} ms); unresolvable name: median "
            f"{n(median(connect['unresolvable']), 3)} ms "
            f"(max {n(connect_max['unresolvable'] or None, 3)} ms).", "",
            "| metric | value | target | met |", "|---|---:|---|---|"]
    out += [f"| {m} | {v} | {t} | {y} |" for m, v, t, y in targets]
    if hot:
        out += ["", "| function (inclusive) | instructions per read | share |", "|---|---:|---:|"]
        out += [f"| `{name}` | {c:,.0f} | {s:.1f}% |" for name, c, s in hot]
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="build directory with the benchmarks")
    ap.add_argument("--out", required=True, help="directory for results.csv and results.png")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--seconds", type=float, default=0.3, help="timed part of one ping-pong run")
    ap.add_argument("--load-rounds", type=int, default=5)
    ap.add_argument("--load-seconds", type=float, default=0.8)
    ap.add_argument("--cpu-rounds", type=int, default=3)
    ap.add_argument("--no-devsim", action="store_true", help="leave the emulator out")
    args = ap.parse_args()

    bindir = os.path.join(args.build, "bench")
    server_bin = os.path.join(bindir, "zelnet-bench-server")
    client_bin = os.path.join(bindir, "zelnet-bench-client")
    load_bin = os.path.join(bindir, "zelnet-bench-load")
    cpu_bin = os.path.join(bindir, "zelnet-bench-cpu")
    devsim_bin = os.path.join(args.build, "tools", "devsim", "zelnet-devsim")
    have_devsim = not args.no_devsim and os.access(devsim_bin, os.X_OK)
    if not have_devsim:
        print("zelnet-devsim is not built: the emulator rows stay empty")
    devsim_env = dict(os.environ, ZELNET_DEVSIM_SECRET=SECRET)
    pin = pick_cpu()
    started = time.monotonic()

    def servers_for(cpu):
        s = {
            "raw": Server("raw", [server_bin, "raw"], cpu),
            "sealed-read": Server("sealed-read", [server_bin, "sealed", "--reply", "read"], cpu),
            "sealed-hwid": Server("sealed-hwid", [server_bin, "sealed", "--reply", "hwid"], cpu),
            "modbus": Server("modbus", [server_bin, "modbus"], cpu),
        }
        if have_devsim:
            s["devsim"] = Server("devsim", [devsim_bin, "--listen", "127.0.0.1:0"], cpu,
                                 devsim_env)
        return s

    # name, server, client mode, extra client arguments, exchanges per operation
    contenders = [
        ("raw", "raw", "raw", [], 1),
        ("raw_lib_syscalls", "raw", "raw-syscalls", [], 1),
        ("modbus", "modbus", "modbus", [], 1),
        ("read_presealed", "sealed-read", "lib-read", [], 1),
        ("hwid_presealed", "sealed-hwid", "lib-hwid", [], 1),
    ]
    if have_devsim:
        login = ["--login", SECRET]
        contenders += [
            ("read_devsim", "devsim", "lib-read", login, 1),
            ("hwid_devsim", "devsim", "lib-hwid", login, 1),
            ("dump_devsim", "devsim", "lib-dump", login, 8),
            ("load_devsim", "devsim", "lib-load", login, 16),
        ]

    # --- ping-pong pairs: every contender once per round, unpinned and pinned ---------------
    rates = {(c[0], p): [] for c in contenders for p in (False, True)}
    unpinned, pinned = servers_for(None), servers_for(pin)
    try:
        for r in range(args.rounds):
            print(f"ping-pong round {r + 1}/{args.rounds}", flush=True)
            for is_pinned in rotated([False, True], r):
                fleet = pinned if is_pinned else unpinned
                for name, server, mode, extra, _ in rotated(contenders, r):
                    out = run([client_bin, mode, "--port", str(fleet[server].port),
                               "--seconds", str(args.seconds)] + extra,
                              pin if is_pinned else None)
                    rates[(name, is_pinned)].append(float(out[1]) if out else None)
    finally:
        for s in list(unpinned.values()) + list(pinned.values()):
            s.stop()

    def per_round_ratio(a, b, is_pinned):
        pairs = zip(rates[(a, is_pinned)], rates[(b, is_pinned)])
        return median([x / y if x and y else None for x, y in pairs])

    # --- emulator under load against the reference servers, interleaved ----------------------
    client_counts = [1, 16, 256]
    load_refs = ["raw_epoll", "raw_threads"] + (["devsim"] if have_devsim else [])
    load = {(k, n): [] for k in load_refs for n in client_counts}
    fleet = {
        "raw_epoll": Server("epoll", [server_bin, "epoll"]),
        "raw_threads": Server("raw", [server_bin, "raw"]),
    }
    if have_devsim:
        fleet["devsim"] = Server("devsim", [devsim_bin, "--listen", "127.0.0.1:0"], None,
                                 devsim_env)
    try:
        for r in range(args.load_rounds):
            print(f"load round {r + 1}/{args.load_rounds}", flush=True)
            for n in rotated(client_counts, r):
                for k in rotated(load_refs, r):
                    frame = "read" if k == "devsim" else "raw"
                    out = run([load_bin, "--port", str(fleet[k].port), "--clients", str(n),
                               "--seconds", str(args.load_seconds), "--frame", frame,
                               "--login", SECRET], timeout=60)
                    load[(k, n)].append(float(out[1]) if out else None)
    finally:
        for s in fleet.values():
            s.stop()

    # --- client CPU: callgrind instruction counts, two read counts per round ------------------
    n1, n2 = 200, 1200
    per_read, per_read_devsim = [], None
    profile_path = os.path.join(args.build, "callgrind-read.txt")

    def instructions(port, reads, client_extra=(), profile=None):
        """User-space instructions of one driver run; with `profile`, inside ZelNetRead only and
        annotated into that file."""
        with tempfile.NamedTemporaryFile(suffix=".callgrind", delete=False) as f:
            out_file = f.name
        try:
            toggle = ["--toggle-collect=ZelNetRead"] if profile else []
            ok = run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", *toggle,
                      cpu_bin, "--port", str(port), "--reads", str(reads), *client_extra],
                     timeout=120) is not None
            total = None
            with open(out_file) as f:
                for line in f:
                    if line.startswith(("summary:", "totals:")):
                        total = int(line.split()[1])
            if ok and profile:
                with open(profile, "w") as f:
                    subprocess.run(["callgrind_annotate", "--inclusive=yes", out_file],
                                   stdout=f, stderr=subprocess.DEVNULL, timeout=60)
            return total if ok else None
        finally:
            os.unlink(out_file)

    def difference(port, client_extra=(), r=0):
        counts = {n: instructions(port, n, client_extra) for n in rotated([n1, n2], r)}
        if counts[n1] is None or counts[n2] is None:
            return None
        return (counts[n2] - counts[n1]) / (n2 - n1)

    sealed = Server("sealed-read", [server_bin, "sealed", "--reply", "read"])
    try:
        for r in range(args.cpu_rounds):
            print(f"callgrind round {r + 1}/{args.cpu_rounds}", flush=True)
            per_read.append(difference(sealed.port, r=r))
        inside = instructions(sealed.port, n2, profile=profile_path)
    finally:
        sealed.stop()
    inside_per_read = inside / n2 if inside else None
    if have_devsim:
        # The emulator draws a new key for every reply, so the client re-keys its decryption too.
        emulator = Server("devsim", [devsim_bin, "--listen", "127.0.0.1:0"], None, devsim_env)
        try:
            per_read_devsim = difference(emulator.port, ["--login", SECRET])
        finally:
            emulator.stop()

    # --- connection failures ------------------------------------------------------------------
    connect = {"refused": [], "unresolvable": []}
    connect_max = {"refused": 0.0, "unresolvable": 0.0}
    for r in range(args.rounds):
        for kind in rotated(["refused", "unresolvable"], r):
            out = run([client_bin, f"connect-{kind}", "--reps", "10" if kind == "refused" else "3"])
            if out:
                connect[kind].append(float(out[1]))
                connect_max[kind] = max(connect_max[kind], float(out[2]))

    elapsed = time.monotonic() - started

    # --- report -------------------------------------------------------------------------------
    def fmt(v, digits=0):
        if v is None:
            return "n/a"
        return f"{v:,.{digits}f}" if digits == 0 else f"{v:.{digits}f}"

    print()
    print(f"Measurements (medians of {args.rounds} interleaved rounds; pinned = client and server "
          f"on CPU {pin}; {elapsed:.0f} s of measuring)")
    print(f"  {'contender':<22}{'unpinned':>14}{'pinned':>14}  unit")
    measurements = []
    for name, _, _, _, per_op in contenders:
        u, p = median(rates[(name, False)]), median(rates[(name, True)])
        unit = "exchanges/s" if per_op == 1 else ("dumps/s" if name.startswith("dump") else
                                                  "verified loads/s")
        print(f"  {name:<22}{fmt(u):>14}{fmt(p):>14}  {unit}")
        measurements.append((name, u, p, unit))
    print(f"  {'clients':<22}" + "".join(f"{k:>14}" for k in load_refs) + "  exchanges/s")
    for n in client_counts:
        print(f"  {n:<22}" + "".join(f"{fmt(median(load[(k, n)])):>14}" for k in load_refs))
    print(f"  client instructions per 128-byte ZelNetRead: {fmt(median(per_read))} "
          f"(difference of {n2} and {n1} reads); inside ZelNetRead alone: {fmt(inside_per_read)}"
          f"; against the emulator: {fmt(per_read_devsim)}")
    for kind in ("refused", "unresolvable"):
        print(f"  ZelNetConnect {kind}: median {fmt(median(connect[kind]), 3)} ms, "
              f"max {fmt(connect_max[kind] or None, 3)} ms")
    print(f"  callgrind profile of the reads: {profile_path}")

    targets = []

    def target(metric, value, op, bound, digits=3):
        met = value is not None and (value >= bound if op == ">=" else
                                     value <= bound if op == "<=" else value < bound)
        targets.append((metric, fmt(value, digits), f"{op} {bound}", "yes" if met else "no"))

    for suffix, is_pinned in (("", False), ("_pinned", True)):
        target(f"read_presealed_vs_raw{suffix}", per_round_ratio("read_presealed", "raw", is_pinned),
               ">=", 0.90)
        target(f"hwid_presealed_vs_raw{suffix}", per_round_ratio("hwid_presealed", "raw", is_pinned),
               ">=", 0.90)
    for suffix, is_pinned in (("", False), ("_pinned", True)):
        target(f"read_presealed_vs_modbus{suffix}",
               per_round_ratio("read_presealed", "modbus", is_pinned), ">=", 1.2)
        target(f"read_devsim_vs_modbus{suffix}",
               per_round_ratio("read_devsim", "modbus", is_pinned) if have_devsim else None,
               ">=", 1.2)
    for suffix, is_pinned in (("", False), ("_pinned", True)):
        for what in ("read", "hwid"):
            target(f"{what}_devsim_vs_raw{suffix}",
                   per_round_ratio(f"{what}_devsim", "raw", is_pinned) if have_devsim else None,
                   ">=", 0.80)
    target("client_instructions_per_read", median(per_read), "<=", 10000, 0)
    load_ratio = None
    if have_devsim:
        load_ratio = median([d / w if d and w else None
                             for d, w in zip(load[("devsim", 256)], load[("raw_epoll", 256)])])
    target("devsim_256_clients_vs_raw", load_ratio, ">=", 0.7)
    target("connect_refused_ms", median(connect["refused"]), "<", 50)

    print()
    print(f"  {'metric':<34}{'value':>10}  {'target':<10}met")
    for metric, value, bound, met in targets:
        print(f"  {metric:<34}{value:>10}  {bound:<10}{met}")

    hot = hot_spots(profile_path, n2)
    if hot:
        print("\n  where the instructions of one ZelNetRead go (inclusive, per read):")
        for name, count, share in hot:
            print(f"  {count:>10,.0f}  {share:5.1f}%  {name}")

    write_markdown(os.path.join(args.build, "results.md"), args, pin, contenders, rates, load,
                   load_refs, client_counts, median(per_read), inside_per_read, per_read_devsim,
                   connect, connect_max, targets, hot)

    with open(os.path.join(args.out, "results.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["metric", "value", "target", "met"])
        w.writerows(targets)
    print(f"\nwrote {os.path.join(args.out, 'results.csv')}")

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not available: no plot")
        return 0
    fig, (a, b) = plt.subplots(1, 2, figsize=(13, 4.8))
    names = [m[0] for m in measurements if m[3] == "exchanges/s"]
    xs = range(len(names))
    for offset, is_pinned, label in ((-0.2, False, "unpinned"), (0.2, True, f"pinned (CPU {pin})")):
        vals = [median(rates[(n, is_pinned)]) or 0 for n in names]
        a.bar([x + offset for x in xs], [v / 1000 for v in vals], 0.4, label=label)
    a.set_xticks(list(xs), names, rotation=25, ha="right")
    a.set_ylabel("thousand exchanges per second")
    a.set_title("One client, request-reply on loopback (medians)")
    a.legend()
    for k in load_refs:
        b.plot(client_counts, [(median(load[(k, n)]) or 0) / 1000 for n in client_counts],
               marker="o", label=k)
    b.set_xscale("log", base=2)
    b.set_xticks(client_counts, [str(n) for n in client_counts])
    b.set_xlabel("concurrent clients")
    b.set_ylabel("thousand exchanges per second, all clients")
    b.set_title("Server under load (medians)")
    b.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(args.out, "results.png"), dpi=110)
    print(f"wrote {os.path.join(args.out, 'results.png')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
