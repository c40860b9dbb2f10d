# The test half of a stage of scripts/test, sourced by it and by the tooling
# tests of the record of passed tests and of the sanitizers' reports
# (tests/tooling/test-record.sh, tests/tooling/sanitizer-reports-fail.sh).
# Needs `top`, the checkout whose build trees it tests; sets `tests_run`,
# adds the tests that passed only on their second run to the array
# `second_run` and those whose output held a sanitizer's report to the array
# `sanitizer_reported`.

test_record="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/test-record"
sanitizer_reports="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/sanitizer-reports"

cores=$(nproc 2>/dev/null || echo 2)
jobs=$((cores * 2))
second_run=()
sanitizer_reported=()
tests_run=0
# CTest keeps 1 KiB of a passed test's output by default: the output is kept
# whole (up to this many bytes), so that a report in it is seen.
output_bytes=$((64 * 1024 * 1024))

# The tests' temporary folder (TMPDIR, where every test's own temporary
# folders, homes, stores and files go): a folder of the stage's own on the
# machine's tmpfs, /dev/shm, so that what the tests write and sync (their
# stores commit with fsync) costs no disk: on a machine whose disk is busy a
# sync took longer than the test's own work. The tests that need a small or
# slow disk make their own (a tmpfs of a set size, the slow disk's library).
# Not where /dev/shm is no tmpfs, is mounted noexec (the sound library's
# copies are loaded from the temporary folder) or has less than 2 GiB free,
# nor with KNOT_TEST_TMPFS=off: then the tests use the machine's TMPDIR. The
# folder is named after the stage's shell, and one whose shell is gone (a
# stage that was killed) is removed by the next stage.
stage_temporary() {
  [ "${KNOT_TEST_TMPFS:-on}" != off ] || return 1
  local shm=/dev/shm mount dir
  [ -d "$shm" ] && [ -w "$shm" ] || return 1
  mount=$(findmnt -no FSTYPE,OPTIONS -T "$shm" 2>/dev/null | tail -n 1)
  [[ "$mount" == tmpfs* ]] && [[ ",${mount#* }," != *,noexec,* ]] || return 1
  [ "$(df --output=avail -k "$shm" | tail -n 1)" -ge $((2 * 1024 * 1024)) ] || return 1
  for dir in "$shm"/knot-tests-*; do
    [ -d "$dir" ] && [ -O "$dir" ] || continue
    local pid=${dir#"$shm"/knot-tests-}
    pid=${pid%%-*}
    [[ "$pid" =~ ^[0-9]+$ ]] && ! kill -0 "$pid" 2>/dev/null && rm -rf "$dir"
  done
  mktemp -d "$shm/knot-tests-$$-XXXXXX"
}

# The machine's cache folder, or nothing where it is off.
cache_root() {
  local root=${KNOT_BUNDLE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/knotterbeast}
  [ "$root" = off ] || echo "$root"
}

# The kept test times of VARIANT, or nothing where the cache is off.
kept_times() {
  local root
  root=$(cache_root)
  [ -z "$root" ] || echo "$root/test-times/$1.txt"
}

# The folder of the records of passed tests, or nothing where they are off.
test_records() {
  local root
  root=$(cache_root)
  [ -z "$root" ] || [ "${KNOT_TEST_CACHE:-on}" = off ] || echo "$root/test-passes"
}

# The names of the tests the last ctest run in build tree DIR failed.
last_failed() {
  local log="$1/Testing/Temporary/LastTestsFailed.log"
  [ -f "$log" ] && sed 's/^[0-9]*://' "$log" | sort -u
  return 0
}

# check_reports NAME JUNIT...: the tests of these runs whose output held a
# sanitizer's report, a line each (name, tab, the report's first line), into
# the file REPORTED beside the first JUnit file and the array
# `sanitizer_reported`; fails when there is one (or the output could not be
# read).
check_reports() {
  local name=$1 junit=$2
  shift
  local reported="${junit%.xml}-reported.txt" status=0 files=() f
  for f in "$@"; do [ -f "$f" ] && files+=("$f"); done
  [ ${#files[@]} -gt 0 ] || { : >"$reported"; return 0; }
  "$sanitizer_reports" "${files[@]}" >"$reported" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "== $name: the tests' output could not be searched for sanitizer reports"
    return 1
  fi
  [ -s "$reported" ] || return 0
  echo "== $name: a sanitizer reported a fault (the stage fails, whether or not the test passed):"
  sed 's/^/   /; s/\t/: /' "$reported"
  while IFS=$'\t' read -r t _; do sanitizer_reported+=("$name: $t"); done <"$reported"
  return 1
}

# run_tests NAME DIR JUNIT [ctest arguments...]: the tests, and the failed
# ones once more; the first run's results go to the JUnit file JUNIT, the
# second's beside it. Fails when a test failed twice (or CTest itself failed,
# such as a selection that matches no test), and when the output of either
# run held a sanitizer's report (check_reports): a test that failed with a
# report and then passed is a fault, not a flaky test.
run_tests() {
  local name=$1 dir=$2 junit=$3
  shift 3
  local args=(--test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
    --test-output-size-passed "$output_bytes" --test-output-size-failed "$output_bytes" "$@")
  local again_junit="${junit%.xml}-again.xml"
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log" "$junit" "$again_junit"
  if ctest "${args[@]}" --output-junit "$junit"; then
    check_reports "$name" "$junit"
    return
  fi
  local first
  first=$(last_failed "$dir")
  # No failed test listed: CTest failed before running any (no match, a
  # broken test list); running again cannot help.
  if [ -z "$first" ]; then
    check_reports "$name" "$junit" || true
    return 1
  fi
  echo "== $name: running the failed tests once more:"
  sed 's/^/   /' <<<"$first"
  local status=0
  ctest "${args[@]}" --rerun-failed --output-junit "$again_junit" || status=$?
  check_reports "$name" "$junit" "$again_junit" || status=1
  local again passed reported
  again=$( [ "$status" -eq 0 ] || last_failed "$dir")
  reported=$(cut -f1 "${junit%.xml}-reported.txt" 2>/dev/null || true)
  # Passed at the second run, and no report in either run's output.
  passed=$(comm -23 <(echo "$first") <( (echo "$again"; echo "$reported") | sed '/^$/d' | sort -u))
  if [ -n "$passed" ]; then
    echo "== $name: passed on the second run:"
    sed 's/^/   /' <<<"$passed"
    while read -r t; do second_run+=("$name: $t"); done <<<"$passed"
  fi
  return "$status"
}

# test_stage NAME VARIANT DIR LABEL EXCLUDE [ctest arguments...]: the tests
# of build tree DIR labelled LABEL (all when empty) but those whose names
# match the expression EXCLUDE (none when empty); with ctest arguments, what
# they select, without the record. Fails when a test failed twice.
test_stage() {
  local name=$1 variant=$2 dir=$3 label=$4 exclude=$5
  shift 5
  local select=() status=0
  [ -n "$label" ] && select=(-L "$label")
  # The fonts the build's tests see, for every test of the stage (the
  # program's scripted launch and the fuzz targets' replays too, which do not
  # set it themselves as the test programs do).
  local fonts="$dir/tests/fonts/fonts.conf"
  if [ -f "$fonts" ]; then
    local -x FONTCONFIG_FILE="$fonts"
    unset FONTCONFIG_PATH
  fi
  tests_run=0
  echo "== $name"
  # Each test program ends its output with its wall and processor time
  # (tests/support/TestListener.cpp), which scripts/test-times reads.
  local -x KNOT_TEST_PROCESSOR_TIME=1
  local temporary=""
  if temporary=$(stage_temporary); then
    local -x TMPDIR=$temporary
  else
    temporary=""
  fi
  # CTest's own record of how long each test took, and the machine's copy.
  local times="$dir/Testing/Temporary/CTestCostData.txt" kept
  kept=$(kept_times "$variant")
  if [ -n "$kept" ] && [ -f "$kept" ] && [ ! -f "$times" ]; then
    mkdir -p "$(dirname "$times")" && cp "$kept" "$times"
  fi
  local junit="$dir/Testing/Temporary/first-run.xml"
  local state="$dir/Testing/Temporary/test-record.json" records
  records=$( [ $# -gt 0 ] || test_records)
  rm -f "$state"
  local recorded=0 selected=0 again=""
  if [ -n "$records" ]; then
    local plan
    if plan=$("$test_record" plan --source "$top" --build "$dir" --variant "$variant" \
        --records "$records" --state "$state" ${temporary:+--temporary "$temporary"} \
        -- "${select[@]}" ${exclude:+-E "$exclude"}); then
      local lines
      mapfile -t lines <<<"$plan"
      recorded=${lines[0]} selected=${lines[1]} again=${lines[2]:-}
      echo "== $name: $recorded of $selected tests passed before with the same program, data and environment, not run again (KNOT_TEST_CACHE=off runs them)"
      [ -n "$again" ] && exclude=${exclude:+$exclude|}$again
    else
      echo "== $name: the record of passed tests failed; every test runs"
      rm -f "$state"
    fi
  fi
  if [ -f "$state" ] && [ "$recorded" -gt 0 ] && [ "$recorded" -eq "$selected" ]; then
    : # every test passed before: nothing to run (ctest would find no test)
  else
    run_tests "$name" "$dir" "$junit" "${select[@]}" ${exclude:+-E "$exclude"} "$@" || status=$?
    tests_run=$(grep -c '<testcase ' "$junit" 2>/dev/null || true)
    tests_run=${tests_run:-0}
    if [ -f "$state" ]; then
      # A test whose output held a sanitizer's report did not pass.
      "$test_record" record --state "$state" --junit "$junit" --except "${junit%.xml}-reported.txt" ||
        echo "== $name: the passed tests could not be recorded"
    fi
  fi
  if [ -n "$kept" ] && [ -f "$times" ]; then
    mkdir -p "$(dirname "$kept")" && cp "$times" "$kept.$$" && mv "$kept.$$" "$kept"
  fi
  [ -z "$temporary" ] || rm -rf "$temporary"
  return "$status"
}
