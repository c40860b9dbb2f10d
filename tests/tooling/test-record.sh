#!/usr/bin/env bash
# The record of passed tests (scripts/test-record, test_stage in
# scripts/test-stage.sh) on a small checkout of its own, made here: two C
# programs with their tests, a data file, a test that reads a folder of its
# build tree, one that writes a home there, one that reads the checkout's
# sources, and a flaky test. Each step runs
# a stage as scripts/test does and checks how many tests the record left out,
# how many ran and how the stage ended.
#   tests/tooling/test-record.sh SCRIPTS    (the checkout's scripts/ folder)
set -euo pipefail
scripts=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/knot-test-record.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KNOT_BUNDLE_CACHE="$work/cache"
unset KNOT_TEST_CACHE
. "$scripts/test-stage.sh"

first="$work/first"
mkdir -p "$first"
cat >"$first/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(fixture C)
enable_testing()
add_executable(a a.c)
add_executable(b b.c)
add_test(NAME a:one COMMAND a one \${CMAKE_SOURCE_DIR}/data.txt)
add_test(NAME a:two COMMAND a two \${CMAKE_SOURCE_DIR}/data.txt)
add_test(NAME b:one COMMAND b)
file(WRITE \${CMAKE_BINARY_DIR}/made/part.txt "made\n")
add_test(NAME b:reads-a-folder COMMAND sh -c "grep -q made \"\\\$1\"/*" sh \${CMAKE_BINARY_DIR}/made)
add_test(NAME b:writes-a-home COMMAND sh -c "mkdir -p \"\\\$1\" && date +%s%N >\"\\\$1/stamp\"" sh \${CMAKE_BINARY_DIR}/home)
set_tests_properties(b:reads-a-folder PROPERTIES REQUIRED_FILES \${CMAKE_BINARY_DIR}/made)
add_test(NAME c:reads-the-sources COMMAND sh -c "grep -q main \"\\\$1\"/a.c" sh \${CMAKE_SOURCE_DIR})
add_test(NAME c:reads-a-source-folder COMMAND sh -c "grep -q int \"\\\$1\"/c.h" sh \${CMAKE_SOURCE_DIR}/include)
set_tests_properties(a:one a:two b:one b:reads-a-folder b:writes-a-home c:reads-the-sources c:reads-a-source-folder
  PROPERTIES LABELS steady)
# Fails at every odd run: it always needs its second run.
add_test(NAME flaky COMMAND sh -c "n=\\\$((\\\$(cat \"\\\$1\" 2>/dev/null || echo 0) + 1)); echo \\\$n >\"\\\$1\"; [ \\\$((n % 2)) -eq 0 ]" sh $work/flaky-count)
set_tests_properties(flaky PROPERTIES LABELS flaky)
EOF
cat >"$first/a.c" <<'EOF'
#include <stdio.h>
#include <string.h>
/* Passes when the data file starts with "good". */
int main(int argc, char** argv) {
    char line[16] = "";
    FILE* f = argc > 2 ? fopen(argv[2], "r") : NULL;
    if (!f || !fgets(line, sizeof line, f)) return 1;
    fclose(f);
    puts("a");
    return strncmp(line, "good", 4) != 0;
}
EOF
printf '#include <stdio.h>\nint main(void) { puts("b"); return 0; }\n' >"$first/b.c"
mkdir "$first/include"
echo 'int c(void);' >"$first/include/c.h"
echo good >"$first/data.txt"
echo /build/ >"$first/.gitignore"
git -C "$first" init -q
git -C "$first" add -A
git -C "$first" -c user.name=test -c user.email=test@localhost commit -q -m fixture
# A second clone in a folder with a longer name.
second="$work/second/clone-in-another-folder"
git clone -q "$first" "$second"

build() {
  cmake -S "$1" -B "$1/build" -G Ninja >"$work/build.log" 2>&1 && cmake --build "$1/build" >>"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; exit 1; }
}

failures=0
# stage CHECKOUT LABEL [ctest arguments...]: a stage of its build tree, as
# scripts/test runs one; its output goes to $work/log.
stage() {
  top=$1
  local label=$2
  shift 2
  status=0
  test_stage fixture fixture "$top/build" "$label" "" "$@" >"$work/log" 2>&1 || status=1
}
# expect WHAT RECORDED RUN STATUS: RECORDED is the stage's "N of M" (empty:
# no such line), RUN the tests it ran, STATUS how it ended.
expect() {
  local recorded
  recorded=$(sed -n 's/^== fixture: \([0-9]* of [0-9]*\) tests passed before.*/\1/p' "$work/log")
  if [ "$recorded" = "$2" ] && [ "$tests_run" = "$3" ] && [ "$status" = "$4" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1: expected '$2' recorded, $3 run, status $4; got '$recorded', $tests_run run, status $status"
    sed 's/^/    /' "$work/log"
    failures=$((failures + 1))
  fi
}

build "$first"
stage "$first" steady
expect "an empty record runs every test" "0 of 7" 7 0
stage "$first" steady
expect "the same tree again runs none" "7 of 7" 0 0
stage "$first" flaky
expect "a test that failed first runs again and passes" "0 of 1" 1 0
grep -q '^== fixture: passed on the second run:' "$work/log" || { echo "FAILED: no second run shown"; failures=$((failures + 1)); }
stage "$first" flaky
expect "a test that passed only on its second run was not recorded" "0 of 1" 1 0

build "$second"
stage "$second" steady
expect "a second clone runs none" "7 of 7" 0 0

sed -i 's/puts("a")/puts("a, changed")/' "$second/a.c"
build "$second"
stage "$second" steady
# A test that names a folder of the checkout counts the sources in it: the
# one that names the checkout runs again, the one that names include/ not.
expect "a changed program reruns its own tests and those that read its source" "4 of 7" 3 0
echo '/* c */' >>"$second/include/c.h"
stage "$second" steady
expect "a changed source reruns the tests that name its folder" "5 of 7" 2 0

echo made again >"$second/build/made/part.txt"
stage "$second" steady
expect "a changed file of a folder a test names in REQUIRED_FILES reruns that test" "6 of 7" 1 0

echo "good, and changed" >"$second/data.txt"
stage "$second" steady
expect "a changed data file, not committed, reruns every test" "0 of 7" 7 0

TSAN_OPTIONS=halt_on_error=1 stage "$second" steady
expect "a changed stage environment reruns every test" "0 of 7" 7 0

echo bad >"$second/data.txt"
stage "$second" steady
expect "failing tests fail the stage" "0 of 7" 7 1
stage "$second" steady
expect "failed tests were not recorded" "5 of 7" 2 1
echo "good, and changed" >"$second/data.txt"

KNOT_TEST_CACHE=off stage "$second" steady
expect "KNOT_TEST_CACHE=off runs every test" "" 7 0
stage "$second" steady -R '^a:one$'
expect "a selection of the user's runs what it selects" "" 1 0

[ "$failures" -eq 0 ] || { echo "$failures step(s) failed"; exit 1; }
echo "every step passed"
