#!/usr/bin/env bash
# The real zelnet against the real emulator: each command once, with its output, its failure
# line and its exit status.
#   cli-e2e.sh ZELNET DEVSIM [RUNNER...]
# RUNNER runs ZELNET (e.g. "wine" for zelnet.exe); DEVSIM always runs here. Scratch files go into
# a directory under the current one, removed at the end.
set -euo pipefail
# shellcheck source=scripts/lib/devsim.sh
source "$(dirname "$0")/../../scripts/lib/devsim.sh"

zelnet=$(realpath "$1")
devsim=$(realpath "$2")
shift 2
runner=("$@")

work=$(mktemp -d "$PWD/cli-e2e.XXXXXX")
devsim_pid=""
failures=0

cleanup() {
  if [[ -n $devsim_pid ]] && kill -0 "$devsim_pid" 2>/dev/null; then
    kill -TERM "$devsim_pid"
    wait "$devsim_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

secret=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
if ! ZELNET_DEVSIM_SECRET=$secret devsim_start "$work/devsim.out" "$work/devsim.err" \
  "$devsim" --listen 127.0.0.1:0 --name e2e-device --hwid ZN-E2E-0001; then
  echo "FAIL: the emulator did not start" >&2
  exit 1
fi
port=$devsim_port

# zelnet ARGS...: sets $status, $out and $err (line ends without "\r", as Windows writes them).
# Output goes to files, not through $(...): a Wine server started by the first program inherits
# its output, and a command substitution would wait for that server to end.
z() {
  set +e
  (cd "$work" && timeout 60 "${runner[@]}" "$zelnet" --port "$port" "$@" >"$work/stdout" 2>"$work/stderr")
  status=$?
  set -e
  out=$(<"$work/stdout")
  err=$(<"$work/stderr")
  out=${out//$'\r'/}
  err=${err//$'\r'/}
}

# expect STATUS OUT ERR ARGS...: OUT and ERR are exact; "*" takes anything.
expect() {
  local want_status=$1 want_out=$2 want_err=$3
  shift 3
  z "$@"
  local what="zelnet $*"
  [[ $status == "$want_status" ]] || fail "$what: exit status $status, wanted $want_status ($err)"
  [[ $want_out == "*" || $out == "$want_out" ]] || fail "$what: printed '$out', wanted '$want_out'"
  [[ $want_err == "*" || $err == "$want_err" ]] || fail "$what: said '$err', wanted '$want_err'"
}

export ZELNET_SECRET=$secret
expect 0 "ZN-E2E-0001" "" hwid
expect 0 "find e2e-device: result 0: ok" "" find e2e-device
expect 1 "" "find someone-else: result 2: device status 2 (emulator: not the device's name)" \
  find someone-else
expect 1 "" "read 0..15: result 3: device status 3 (emulator: login required; add --login)" read 0 16
expect 0 "login: result 0: ok" "" login
ZELNET_WRONG=not-it expect 1 "" "login: result 4: device status 4 (emulator: login refused)" \
  --secret-env ZELNET_WRONG login
expect 0 "write 0..4: result 0: ok" "" --login write 0 48656C6C6F
expect 0 "48656C6C6F" "" --login --find e2e-device read 0 5 --hex
expect 0 "0000  48 65 6C 6C 6F                                    |Hello|" "" --login read 0 5
expect 2 "" "read: address '1024' is outside the memory (0..1023)" read 1024 1

head -c 300 /dev/urandom >"$work/data.bin"
expect 0 "load data.bin: 300 bytes written at 600..899, read back and verified" "" \
  --login load data.bin --at 600
# A path that starts with "/" is a file, not a Windows-style option (zelnet.exe under Wine too).
expect 0 "load $work/data.bin: 300 bytes written at 600..899, read back and verified" "" \
  --login load "$work/data.bin" --at 600

# Raw bytes through standard input and output: they come back as they went in.
zraw() { (cd "$work" && timeout 60 "${runner[@]}" "$zelnet" --port "$port" --login "$@"); }
zraw read 600 300 --raw >"$work/raw.bin" || fail "read --raw failed"
cmp -s "$work/raw.bin" "$work/data.bin" || fail "read --raw did not give the bytes alone"
head -c 100 /dev/urandom >"$work/small.bin"
zraw write 0x10 - <"$work/small.bin" >/dev/null || fail "write - failed"
zraw load - --at 200 <"$work/small.bin" >/dev/null || fail "load - failed"
zraw dump --output - >"$work/dump.bin" || fail "dump --output - failed"
cmp -s <(head -c 116 "$work/dump.bin" | tail -c 100) "$work/small.bin" ||
  fail "write - did not write standard input"
cmp -s <(head -c 300 "$work/dump.bin" | tail -c 100) "$work/small.bin" ||
  fail "load - did not write standard input"

expect 0 '{"command":"hwid","ok":true,"result":0,"hwid":"ZN-E2E-0001"}' "" --json hwid
expect 0 $'ZN-E2E-0001\nZN-E2E-0001' "" hwid --repeat 2 --interval 0
z --version
[[ $status == 0 && $out =~ ^zelnet\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "zelnet --version: $status '$out'"
version=$("$devsim" --version) || fail "zelnet-devsim --version: exit status $?"
[[ $version == "zelnet-devsim ${out#zelnet }" ]] || fail "zelnet-devsim --version: '$version'"
expect 0 "dump 0..1023: 1024 bytes saved to memory.bin" "" --login dump --output memory.bin
if [[ $(stat -c %s "$work/memory.bin" 2>/dev/null) != 1024 ]]; then
  fail "dump --output did not save 1024 bytes"
elif ! cmp -s <(tail -c +601 "$work/memory.bin" | head -c 300) "$work/data.bin"; then
  fail "the dump does not hold the loaded file at 600..899"
fi
z --login dump
[[ $(head -n 1 <<<"$out") == "0000  48 65 6C 6C 6F "* ]] || fail "dump shows '$(head -n 1 <<<"$out")'"
[[ $(grep -c . <<<"$out") -ge 2 && $out == *"03F0  "* ]] || fail "dump does not end at 03F0"

expect 1 $'ZN-E2E-0001\n48656C6C6F\nlogout: result 0: ok' \
  "line 4: read 0..0: result 3: device status 3 (emulator: login required; type login)" \
  --login shell < <(printf 'hwid\nread 0 5 --hex\nlogout\nread 0 1\n')

# Output that cannot be written is a failure with one line on stderr, never a silent success.
to_full() {
  set +e
  (cd "$work" && timeout 60 "${runner[@]}" "$zelnet" --port "$port" "$@" >/dev/full 2>"$work/stderr")
  status=$?
  set -e
  err=$(<"$work/stderr")
  err=${err//$'\r'/}
}
for args in "hwid" "--login dump" "--help"; do
  # shellcheck disable=SC2086 # the words are the arguments
  to_full $args
  if [[ $status == 0 || $(grep -c . <<<"$err") != 1 || $err != "zelnet: cannot write standard output"* ]]; then
    fail "zelnet $args >/dev/full: exit status $status, said '$err'"
  fi
done

# Standard output a pipe whose reader is gone, as in `zelnet dump | head -c 10`: the same failure
# line and status 1, not the end of the process by SIGPIPE. The pipe's read end is closed before
# zelnet starts, so every write meets the broken pipe.
to_closed_pipe() {
  set +e
  (cd "$work" && python3 -c '
import os, subprocess, sys
read_end, write_end = os.pipe()
os.close(read_end)
sys.exit(subprocess.run(sys.argv[1:], stdout=write_end).returncode % 256)' \
    timeout 60 "${runner[@]}" "$zelnet" --port "$port" "$@" 2>"$work/stderr")
  status=$?
  set -e
  err=$(<"$work/stderr")
  err=${err//$'\r'/}
}
for args in "hwid" "--login dump" "--login read 0 16 --repeat 0 --interval 0"; do
  # shellcheck disable=SC2086 # the words are the arguments
  to_closed_pipe $args
  if [[ $status != 1 || $(grep -c . <<<"$err") != 1 ||
        $err != "zelnet: cannot write standard output"* ]]; then
    fail "zelnet $args | (reader gone): exit status $status, said '$err'"
  fi
done

# A line that never ends (/dev/zero) is refused once it passes the shell's bound, and the shell
# reads on without holding it.
if [[ ${#runner[@]} -eq 0 ]]; then
  : >"$work/zero.err"
  (cd "$work" && exec "$zelnet" --port "$port" shell </dev/zero >/dev/null 2>"$work/zero.err") &
  zero_pid=$!
  for _ in $(seq 300); do
    [[ -s $work/zero.err ]] && break
    sleep 0.1
  done
  kill -0 "$zero_pid" 2>/dev/null || fail "zelnet shell </dev/zero ended"
  kill -TERM "$zero_pid" 2>/dev/null || true
  wait "$zero_pid" || true
  [[ $(<"$work/zero.err") == "line 1: longer than 65536 bytes, not run" ]] ||
    fail "zelnet shell </dev/zero said '$(<"$work/zero.err")'"
fi

# Files the tool may not read or write, named with the system's reason: as nobody when this runs
# as root, so that permissions apply.
if [[ ${#runner[@]} -eq 0 ]] && { [[ $(id -u) != 0 ]] || command -v setpriv >/dev/null; }; then
  chmod 755 "$work"
  echo "not for you" >"$work/unreadable.bin"
  chmod 000 "$work/unreadable.bin"
  mkdir -m 555 "$work/readonly"
  if [[ $(id -u) == 0 ]]; then runner=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
  expect 1 "" "load: cannot open unreadable.bin: Permission denied" --login load unreadable.bin
  expect 1 "" "dump: cannot create a temporary file beside readonly/memory.bin: Permission denied" \
    --login dump --output readonly/memory.bin
  runner=()
  chmod 755 "$work/readonly"
else
  echo "skipped: the permission checks need a user other than root, or setpriv"
fi

# The demo starts its own emulator: this one here, or under a runner the Windows build's beside
# zelnet.exe (a runner cannot hand the pipe of the emulator's output to a program of this machine).
demo=()
if [[ ${#runner[@]} -eq 0 ]]; then
  demo=(demo --devsim "$devsim")
elif [[ -f $(dirname "$zelnet")/zelnet-devsim.exe ]]; then
  demo=(demo)
fi
if [[ ${#demo[@]} -gt 0 ]]; then
  z "${demo[@]}"
  [[ $status == 0 && $out == *"demo: every step succeeded"* ]] || fail "demo: status $status: $err"
fi
# Both streams into one file, as `scripts/demo > demo.out 2>&1`: the emulator's closing line on
# the shared standard error lands between the session's last step and the demo's own next line.
if [[ ${#runner[@]} -eq 0 ]]; then
  (cd "$work" && timeout 60 "$zelnet" demo --devsim "$devsim" >"$work/both" 2>&1) ||
    fail "demo into one file"
  order=$(grep -E '^(disconnect:|zelnet-devsim: stopped|demo: emulator stopped|demo: every)' \
    "$work/both" | cut -c1-16 | tr '\n' '|')
  want_order="disconnect: resu|zelnet-devsim: s|demo: emulator s|demo: every step|"
  [[ $order == "$want_order" ]] ||
    fail "demo into one file: lines out of order: $order"
fi

if ! devsim_stop; then fail "the emulator did not stop cleanly on SIGTERM"; fi

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
