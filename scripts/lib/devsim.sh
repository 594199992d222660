# shellcheck shell=bash
# Starting the emulator and learning its port, for the scripts and the end-to-end tests: source
# this file, then call devsim_start.

# devsim_start OUT ERR COMMAND...: runs COMMAND (the emulator, behind any prefix such as
# ip netns exec) in the background with stdout to OUT and stderr to ERR, and waits, 10 s at most,
# for its first line "listening on ADDR:PORT". Sets devsim_pid and devsim_port. Returns 1, with
# ERR shown on stderr, when the emulator ended or gave no such line within the wait. A secret goes
# in as an assignment before the call (VAR=secret devsim_start ...), never as an argument.
# shellcheck disable=SC2034  # devsim_pid and devsim_port are for the caller
devsim_start() {
  local out=$1 err=$2 line
  shift 2
  # Made here, not by the background job's redirection, which may come after the first look.
  : >"$out"
  : >"$err"
  "$@" >"$out" 2>"$err" &
  devsim_pid=$!
  devsim_port=""
  for _ in $(seq 100); do
    # read fails until the line has its end, so a port cut in the middle of its write is never
    # taken.
    if IFS= read -r line <"$out" && [[ $line =~ ^listening\ on\ .+:([0-9]+)$ ]]; then
      devsim_port=${BASH_REMATCH[1]}
      return 0
    fi
    kill -0 "$devsim_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the emulator did not report its port; its stderr:" >&2
  cat "$err" >&2
  return 1
}

# devsim_stop: SIGTERM to the emulator devsim_start started, and its exit status.
devsim_stop() {
  [[ -n ${devsim_pid:-} ]] || return 0
  local status=0
  kill -TERM "$devsim_pid" 2>/dev/null || true
  wait "$devsim_pid" || status=$?
  devsim_pid=""
  return "$status"
}
