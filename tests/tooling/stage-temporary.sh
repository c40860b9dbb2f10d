#!/usr/bin/env bash
# The temporary folder a stage of scripts/test gives its tests (TMPDIR;
# stage_temporary in scripts/test-stage.sh) and the cost line each test
# program ends with, read by scripts/test-times, on a small checkout made
# here whose one test notes its TMPDIR and prints such a line. A stage's
# tests get a folder of their own on /dev/shm, gone once the stage has
# ended; one left by a stage that was killed is removed by the next, one of
# a stage still running is not; the record of passed tests leaves the test
# out at the next stage though its folder is another; with KNOT_TEST_TMPFS=off
# the tests get the machine's TMPDIR. scripts/test-times puts each test's
# time and processor time beside each other for two runs.
#   tests/tooling/stage-temporary.sh SCRIPTS    (the checkout's scripts/ folder)
set -euo pipefail
scripts=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/knot-stage-temporary.XXXXXX")
cleanup() {
  rm -rf "$work"
  [ -z "${stale:-}" ] || rm -rf "$stale"
  [ -z "${live:-}" ] || rm -rf "$live"
  [ -z "${holder:-}" ] || kill "$holder" 2>/dev/null || true
}
trap cleanup EXIT
export KNOT_BUNDLE_CACHE="$work/cache"
machine_tmp=$work/machine-tmp
mkdir -p "$machine_tmp"
export TMPDIR=$machine_tmp
unset KNOT_TEST_CACHE KNOT_TEST_TMPFS
. "$scripts/test-stage.sh"

shm_usable() {
  local mount
  mount=$(findmnt -no FSTYPE,OPTIONS -T /dev/shm 2>/dev/null | tail -n 1)
  [[ "$mount" == tmpfs* ]] && [[ ",${mount#* }," != *,noexec,* ]] &&
    [ "$(df --output=avail -k /dev/shm | tail -n 1)" -ge $((2 * 1024 * 1024)) ]
}
shm_usable || { echo "stage-temporary: /dev/shm is no usable tmpfs here: skipped"; exit 77; }

tree="$work/tree"
mkdir -p "$tree"
# The test notes the folder it was given and whether the variable that asks
# for the cost line reached it, and prints the line a test program ends with.
cat >"$tree/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(fixture NONE)
enable_testing()
add_test(NAME notes:tmpdir COMMAND sh -c "echo \"\\\$TMPDIR \\\${KNOT_TEST_PROCESSOR_TIME:-unset}\" >>$work/seen; echo '== test program: wall 2.00 s, processor 0.50 s (user 0.40 s, system 0.10 s), its children 0.25 s'")
EOF
echo /build/ >"$tree/.gitignore"
git -C "$tree" init -q
git -C "$tree" add -A
git -C "$tree" -c user.name=test -c user.email=test@localhost commit -q -m fixture
cmake -S "$tree" -B "$tree/build" -G Ninja >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

failures=0
fail() {
  echo "FAILED: $1"
  sed 's/^/    /' "$work/log"
  failures=$((failures + 1))
}
stage() {
  top=$tree
  second_run=()
  sanitizer_reported=()
  test_stage fixture fixture "$tree/build" "" "" >"$work/log" 2>&1 || fail "the stage failed"
}

# A folder of a stage that is gone (a pid no process has: the highest one
# the kernel gives, past those in use) and one of a stage still running
# (a process this test holds).
max_pid=$(cat /proc/sys/kernel/pid_max)
kill -0 "$max_pid" 2>/dev/null && { echo "stage-temporary: pid $max_pid is in use: skipped"; exit 77; }
stale=$(mktemp -d "/dev/shm/knot-tests-$max_pid-XXXXXX")
sleep 600 &
holder=$!
live=$(mktemp -d "/dev/shm/knot-tests-$holder-XXXXXX")

stage
read -r given asked <"$work/seen" || true
case "$given" in
  /dev/shm/knot-tests-$$-*) echo "ok: the test's TMPDIR is a folder of the stage's own on /dev/shm" ;;
  *) fail "the test's TMPDIR was '$given'" ;;
esac
[ "$asked" = 1 ] && echo "ok: the test is asked for its cost line" || fail "KNOT_TEST_PROCESSOR_TIME reached the test as '$asked'"
[ ! -e "$given" ] && echo "ok: the folder went with the stage" || fail "the stage left $given"
[ ! -e "$stale" ] && echo "ok: a killed stage's folder is removed" || fail "the killed stage's $stale is still there"
[ -d "$live" ] && echo "ok: a running stage's folder is left alone" || fail "the running stage's $live was removed"
grep -q '0 of 1 tests passed before' "$work/log" || fail "the first stage found a record"
cp "$tree/build/Testing/Temporary/first-run.xml" "$work/first.xml"

# The next stage's folder is another, and the record still knows the test.
stage
grep -q '1 of 1 tests passed before' "$work/log" && echo "ok: the record does not depend on the stage's folder" ||
  fail "the test ran again at the next stage"

# With the tmpfs off, the machine's TMPDIR.
rm -f "$work/seen"
KNOT_TEST_TMPFS=off KNOT_TEST_CACHE=off stage
read -r given asked <"$work/seen" || true
[ "$given" = "$machine_tmp" ] && echo "ok: KNOT_TEST_TMPFS=off leaves the machine's TMPDIR" ||
  fail "with KNOT_TEST_TMPFS=off the test's TMPDIR was '$given'"

# scripts/test-times: the test's time and the processor time its program
# said it took (its own and its children's), in both runs.
"$scripts/test-times" "quiet=$work/first.xml" "loaded=$tree/build/Testing/Temporary/first-run.xml" >"$work/log"
if grep -Eq '^notes:tmpdir +[0-9.]+ +\(0\.8\) +[0-9.]+ +\(0\.8\) +[0-9.]+$' "$work/log" && grep -Eq '^tests +1 +1' "$work/log"; then
  echo "ok: scripts/test-times puts each run's time and processor time side by side"
else
  fail "scripts/test-times printed otherwise"
fi

[ "$failures" -eq 0 ] || { echo "$failures step(s) failed"; exit 1; }
echo "every step passed"
