#!/usr/bin/env bash
# A sanitizer's report fails a stage of scripts/test (test_stage in
# scripts/test-stage.sh, scripts/sanitizer-reports), on a small checkout made
# here whose tests print what the sanitizers print: a test that failed with a
# report at its first run and passed its second, a passing test with a
# ThreadSanitizer warning, one whose child process printed
# UndefinedBehaviorSanitizer's report, and one whose leak report comes after
# more output than CTest keeps of a passed test by default. Beside them, a
# flaky test without a report (listed as such; the stage passes), a test
# that only names a sanitizer (no report) and one whose bounded child's
# allocator ran out of memory (no fault found). A test with a report is not
# recorded as passed.
#   tests/tooling/sanitizer-reports-fail.sh SCRIPTS    (the checkout's scripts/ folder)
set -euo pipefail
scripts=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/knot-sanitizer-reports.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KNOT_BUNDLE_CACHE="$work/cache"
unset KNOT_TEST_CACHE
. "$scripts/test-stage.sh"

tree="$work/tree"
mkdir -p "$tree"
# Each fake test counts its runs in a file of its own ($work/<name>.count).
cat >"$tree/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(fixture NONE)
enable_testing()
function(fake name label script)
  add_test(NAME \${name} COMMAND sh -c "n=\\\$((\\\$(cat \"\\\$1\" 2>/dev/null || echo 0) + 1)); echo \\\$n >\"\\\$1\"; \${script}" sh $work/\${name}.count)
  set_tests_properties(\${name} PROPERTIES LABELS \${label})
endfunction()
# A use after free at its first run, and then a pass.
fake(asan-first-run asan-first-run "if [ \\\$n -eq 1 ]; then echo '==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010'; echo 'SUMMARY: AddressSanitizer: heap-use-after-free a.cpp:3 in main'; exit 1; fi")
# A race that does not end the process (halt_on_error=0): the test passes.
fake(tsan-warning tsan-warning "echo 'WARNING: ThreadSanitizer: data race (pid=7)'; echo 'ThreadSanitizer: reported 1 warnings'")
# A child's report, which its parent does not look at.
fake(ubsan-child ubsan-child "sh -c \"echo 'b.cpp:12:9: runtime error: signed integer overflow: 2147483647 + 1'\"; true")
# A leak reported after more output than CTest keeps of a passed test.
fake(leak-after-output leak-after-output "head -c 4096 /dev/zero | tr '\\\\\\\\0' x; echo; echo '==9==ERROR: LeakSanitizer: detected memory leaks'")
# Fails at every odd run, with no report: flaky.
fake(flaky flaky "[ \\\$((n % 2)) -eq 0 ]")
# Names a sanitizer, reports nothing.
fake(clean clean "echo 'AddressSanitizer options: detect_leaks=1'; echo 'ThreadSanitizer: no warnings'")
# A bounded child's allocator reached the child's bound on memory.
fake(out-of-memory out-of-memory "echo '==5==ERROR: ThreadSanitizer: allocator is out of memory trying to allocate 0x1000000 bytes'; echo '==6==ERROR: AddressSanitizer: out of memory: allocator is trying to allocate 0x40000000 bytes'; echo 'SUMMARY: AddressSanitizer: out-of-memory (/lib/x86_64-linux-gnu/libc.so.6+0x1)'")
EOF
echo /build/ >"$tree/.gitignore"
git -C "$tree" init -q
git -C "$tree" add -A
git -C "$tree" -c user.name=test -c user.email=test@localhost commit -q -m fixture
cmake -S "$tree" -B "$tree/build" -G Ninja >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

failures=0
# stage LABEL: the tests labelled LABEL, as scripts/test runs a stage; its
# output goes to $work/log.
stage() {
  top=$tree
  second_run=()
  sanitizer_reported=()
  status=0
  test_stage fixture fixture "$tree/build" "$1" "" >"$work/log" 2>&1 || status=1
}
fail() {
  echo "FAILED: $1"
  sed 's/^/    /' "$work/log"
  failures=$((failures + 1))
}
# expect WHAT STATUS REPORTED FLAKY: how the stage ended, and the tests it
# listed as reported by a sanitizer and as passed at their second run.
expect() {
  local reported flaky
  reported=$(printf '%s\n' "${sanitizer_reported[@]+"${sanitizer_reported[@]}"}" | sed '/^$/d' | sort | tr '\n' ' ')
  flaky=$(printf '%s\n' "${second_run[@]+"${second_run[@]}"}" | sed '/^$/d' | sort | tr '\n' ' ')
  if [ "$status" = "$2" ] && [ "$reported" = "$3" ] && [ "$flaky" = "$4" ]; then
    echo "ok: $1"
  else
    fail "$1: expected status $2, reported '$3', flaky '$4'; got $status, '$reported', '$flaky'"
  fi
}

stage asan-first-run
expect "a report at the first run fails the stage though the second run passed" 1 "fixture: asan-first-run " ""
grep -q '^== fixture: running the failed tests once more' "$work/log" || fail "the test was not run again"
grep -q 'passed on the second run' "$work/log" && fail "the test was listed as flaky"
grep -q 'asan-first-run: ==7==ERROR: AddressSanitizer: heap-use-after-free' "$work/log" || fail "the report's first line was not shown"
stage tsan-warning
expect "a ThreadSanitizer warning in a passing test fails the stage" 1 "fixture: tsan-warning " ""
stage ubsan-child
expect "a child's UndefinedBehaviorSanitizer report fails the stage" 1 "fixture: ubsan-child " ""
stage leak-after-output
expect "a leak report after 4 KiB of output fails the stage" 1 "fixture: leak-after-output " ""
stage flaky
expect "a test that fails once without a report is flaky, and the stage passes" 0 "" "fixture: flaky "
stage clean
expect "a test that names a sanitizer but prints no report passes" 0 "" ""
stage out-of-memory
expect "a bounded child's out-of-memory report is no fault" 0 "" ""
stage clean
expect "a passed test is recorded and not run again" 0 "" ""
grep -q '1 of 1 tests passed before' "$work/log" || fail "the clean test was not recorded"
stage tsan-warning
expect "a test with a report was not recorded as passed: it runs again" 1 "fixture: tsan-warning " ""
grep -q '0 of 1 tests passed before' "$work/log" || fail "the reported test was recorded"

[ "$failures" -eq 0 ] || { echo "$failures step(s) failed"; exit 1; }
echo "every step passed"
