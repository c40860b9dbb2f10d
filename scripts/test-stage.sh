# The test half of a stage of scripts/test, sourced by it and by the tooling
# test of the record of passed tests (tests/tooling/test-record.sh).
# Needs `top`, the checkout whose build trees it tests; sets `tests_run` and
# adds the tests that passed only on their second run to the array
# `second_run`.

test_record="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/test-record"

cores=$(nproc 2>/dev/null || echo 2)
jobs=$((cores * 2))
second_run=()
tests_run=0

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

# run_tests NAME DIR JUNIT [ctest arguments...]: the tests, and the failed
# ones once more; the first run's results go to the JUnit file JUNIT. Fails
# when a test failed twice (or CTest itself failed, such as a selection that
# matches no test).
run_tests() {
  local name=$1 dir=$2 junit=$3
  shift 3
  local args=(--test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "$@")
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log" "$junit"
  ctest "${args[@]}" --output-junit "$junit" && return 0
  local first
  first=$(last_failed "$dir")
  # No failed test listed: CTest failed before running any (no match, a
  # broken test list); running again cannot help.
  [ -n "$first" ] || return 1
  echo "== $name: running the failed tests once more:"
  sed 's/^/   /' <<<"$first"
  local status=0
  ctest "${args[@]}" --rerun-failed || status=$?
  local again passed
  again=$( [ "$status" -eq 0 ] || last_failed "$dir")
  passed=$(comm -23 <(echo "$first") <(echo "$again" | sed '/^$/d'))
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
        --records "$records" --state "$state" -- "${select[@]}" ${exclude:+-E "$exclude"}); then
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
      "$test_record" record --state "$state" --junit "$junit" ||
        echo "== $name: the passed tests could not be recorded"
    fi
  fi
  if [ -n "$kept" ] && [ -f "$times" ]; then
    mkdir -p "$(dirname "$kept")" && cp "$times" "$kept.$$" && mv "$kept.$$" "$kept"
  fi
  return "$status"
}
