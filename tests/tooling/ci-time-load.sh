#!/usr/bin/env bash
# scripts/ci-time --load --loops on a checkout of its own, made here, whose
# CI only notes what runs beside it: while each run (cold and warm) goes, the
# build of another clone and the syncing disk writer run on the cores other
# than CI's two, and a busy loop on each of CI's two; none is left once the
# script has ended.
#   tests/tooling/ci-time-load.sh SCRIPTS    (the checkout's scripts/ folder)
set -euo pipefail
scripts=$(cd "$1" && pwd)
command -v taskset >/dev/null || { echo "ci-time-load: taskset is missing" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/knot-ci-time-load.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The shared tools CI looks for beside the checkout.
mkdir -p "$work/shared/tools" "$work/repo/scripts" "$work/repo/.ci"
printf '#!/bin/sh\n' >"$work/shared/tools/namecheck"
chmod +x "$work/shared/tools/namecheck"
cp "$scripts/ci-time" "$scripts/ci-common.sh" "$scripts/test-times" "$work/repo/scripts/"
# A project the load's clone configures and builds: one small program.
printf 'cmake_minimum_required(VERSION 3.25)\nproject(stub C)\nadd_executable(stub stub.c)\n' >"$work/repo/CMakeLists.txt"
printf 'int main(void) { return 0; }\n' >"$work/repo/stub.c"
# CI notes, for each name, the cores of the processes whose command line
# names it (the bracket keeps grep from finding itself).
cat >"$work/repo/.ci/run" <<'STUB'
#!/usr/bin/env bash
for name in "[c]i-time load build" "[c]i-time disk writer" "[c]i-time busy loop"; do
  cores=""
  for f in $(grep -lsa "$name" /proc/[0-9]*/cmdline); do
    pid=${f#/proc/}
    pid=${pid%/cmdline}
    cores+="$(taskset -pc "$pid" 2>/dev/null | sed 's/.*: *//') "
  done
  echo "${name//[\[\]]/}: $cores" >>"$KNOT_TEST_LOAD_SEEN"
done
STUB
git -C "$work/repo" init --quiet
git -C "$work/repo" add -A
git -C "$work/repo" -c user.name=test -c user.email=test@localhost commit --quiet -m stub

fail() {
  echo "ci-time-load: $*" >&2
  exit 1
}
seen="$work/seen"
# Three of the cores this test may use for the script: CI's two and one for
# the load. With fewer it is skipped (status 77, which CTest counts so).
. "$scripts/ci-common.sh"
knot_ci_cores
[ ${#cores[@]} -ge 3 ] || { echo "ci-time-load: needs three cores, may use ${#cores[@]}: skipped"; exit 77; }
three="${cores[0]},${cores[1]},${cores[2]}"
ci="${cores[0]},${cores[1]}"
load="${cores[2]}"
KNOT_TEST_LOAD_SEEN="$seen" TMPDIR="$work" taskset -c "$three" "$work/repo/scripts/ci-time" --load --loops >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; fail "ci-time failed"; }
# Each run (cold, then warm) saw one build and one writer on the load's
# cores, and one loop on each of CI's.
expected="ci-time load build: $load 
ci-time disk writer: $load 
ci-time busy loop: ${cores[0]} ${cores[1]} "
[ "$(sed -n 1,3p "$seen")" = "$expected" ] && [ "$(sed -n 4,6p "$seen")" = "$expected" ] ||
  fail "the runs saw: $(cat "$seen"); expected twice: $expected"
grep -q "on cores $ci (2 cores), a build and a syncing disk writer on cores $load, two busy loops on its own cores" "$work/log" ||
  fail "the summary does not name the load: $(tail -n 5 "$work/log")"
grep -q "^load average at the end of the cold run: " "$work/log" || fail "no load average is printed"
# None outlives the script.
left=$({ grep -lsa "[c]i-time \(load build\|disk writer\|busy loop\)" /proc/[0-9]*/cmdline || true; } | wc -l)
[ "$left" = 0 ] || fail "$left processes of the load are still running"
echo "ci-time-load: the load came and went with the runs, on the cores it was given"
