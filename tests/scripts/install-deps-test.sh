#!/usr/bin/env bash
# scripts/install-deps as a user who is not root, on a machine that has none of the packages and
# no foreign architecture: it changes nothing and prints the commands to copy, for the build set
# alone (scripts/demo) and for the whole test set.
#   install-deps-test.sh INSTALL_DEPS
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Stand-ins for the system's commands: nothing is installed, no architecture added, not root;
# apt-get and dpkg --add-architecture must not be reached.
mkdir "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\n[ "$1" = --print-foreign-architectures ] && exit 0\n' >"$work/bin/dpkg"
printf 'echo "dpkg $*" >>"%s/ran"\n' "$work" >>"$work/bin/dpkg"
printf '#!/bin/sh\necho "apt-get $*" >>"%s/ran"\n' "$work" >"$work/bin/apt-get"
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
chmod +x "$work/bin/"*

run() {  # run ARGS...: sets $status and $err
  set +e
  PATH=$work/bin:$PATH bash "$script" "$@" >"$work/out" 2>"$work/err"
  status=$?
  set -e
  err=$(<"$work/err")
}

run --build
build_line=$(grep '^  sudo apt-get install -y ' "$work/err" || true)
[[ $status == 1 ]] || fail "--build: exit status $status"
[[ -z $(<"$work/out") ]] || fail "--build: printed on standard output: $(<"$work/out")"
[[ $build_line == *" cmake "* && $build_line == *" libssl-dev"* ]] || fail "--build: $err"
for heavy in wine32:i386 mono-devel clang valgrind tshark libwireshark-dev; do
  [[ " $build_line " != *" $heavy "* ]] || fail "--build installs $heavy"
done
[[ $err != *"add-architecture"* ]] || fail "--build adds an architecture: $err"

run
all_line=$(grep '^  sudo apt-get install -y ' "$work/err" || true)
[[ $status == 1 ]] || fail "all: exit status $status"
order=$'\n  sudo dpkg --add-architecture i386\n  sudo apt-get update\n  sudo apt-get install -y '
[[ $err == *"$order"* ]] ||
  fail "all: no add-architecture before the install line: $err"
for package in ${build_line#  sudo apt-get install -y } wine32:i386 mono-devel tshark; do
  [[ " $all_line " == *" $package "* ]] || fail "all: $package is missing from: $all_line"
done
[[ $err != *"..."* ]] || fail "the message leaves packages out: $err"
[[ ! -e $work/ran ]] || fail "as a user it ran: $(<"$work/ran")"

run --bogus
[[ $status == 2 ]] || fail "an unknown option: exit status $status"

((failures == 0)) || exit 1
echo "all checks passed"
