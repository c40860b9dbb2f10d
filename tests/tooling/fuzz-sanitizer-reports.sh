#!/usr/bin/env bash
# A report of UndefinedBehaviorSanitizer is a finding, as AddressSanitizer's
# is: a stand-in fuzz target whose input overflows a signed integer, built
# with the fuzz variant's flags, fails the replay of a seed that overflows
# (the `fuzz` tests' -runs=0), and scripts/fuzz-all, on a checkout of its
# own made here, keeps such an input as a crash and fails, also for a target
# built without those flags (its own options halt on the report). The same
# target built without them passes the replay: the seed does overflow, and
# it is the flags that fail it.
#   tests/tooling/fuzz-sanitizer-reports.sh SCRIPTS CLANGXX FLAGS...
set -euo pipefail
scripts=$(cd "$1" && pwd)
clangxx=$2
shift 2
flags=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/knot-fuzz-sanitizer-reports.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "fuzz-sanitizer-reports: $*" >&2
  exit 1
}

cat >"$work/overflows.cpp" <<'CPP'
#include <cstddef>
#include <cstdint>
#include <cstring>
// An input that begins with 'o' adds to the largest int.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || data[0] != 'o') return 0;
    int big = 0x7fffffff;
    volatile int step = static_cast<int>(size);
    volatile int sum = big + step;
    (void)sum;
    return 0;
}
CPP
recoverable=()
for flag in "${flags[@]}"; do
  [ "$flag" = -fno-sanitize-recover=undefined ] || recoverable+=("$flag")
done
"$clangxx" "${flags[@]}" -fsanitize=fuzzer -O1 -g "$work/overflows.cpp" -o "$work/fuzz_overflows" ||
  fail "the stand-in did not build with the fuzz variant's flags"
"$clangxx" "${recoverable[@]}" -fsanitize=fuzzer -O1 -g "$work/overflows.cpp" -o "$work/fuzz_recovers" ||
  fail "the stand-in did not build without -fno-sanitize-recover"

mkdir -p "$work/seeds"
printf 'overflow' >"$work/seeds/overflows"
printf 'a' >"$work/seeds/plain"
# The replay of the seeds, as the `fuzz` tests run it (no options of ours).
status=0
env -u UBSAN_OPTIONS "$work/fuzz_overflows" -runs=0 "$work/seeds" >"$work/replay.log" 2>&1 || status=$?
grep -q "runtime error: signed integer overflow" "$work/replay.log" || fail "the seed did not overflow: $(cat "$work/replay.log")"
[ "$status" != 0 ] || fail "the replay passed with UndefinedBehaviorSanitizer's report in its log"
status=0
env -u UBSAN_OPTIONS "$work/fuzz_recovers" -runs=0 "$work/seeds" >"$work/recovers.log" 2>&1 || status=$?
grep -q "runtime error: signed integer overflow" "$work/recovers.log" || fail "the seed did not overflow the recoverable build"
[ "$status" = 0 ] || fail "a build that recovers failed the replay ($status): the check above proves nothing"

# fuzz-all on a checkout of its own, the build done already, both targets
# seeded with an input that does not overflow.
repo="$work/repo"
mkdir -p "$repo/scripts" "$repo/build/fuzz/fuzz"
cp "$scripts/fuzz-all" "$repo/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$repo/scripts/build"
chmod +x "$repo/scripts/build"
for target in fuzz_overflows fuzz_recovers; do
  cp "$work/$target" "$repo/build/fuzz/fuzz/"
  mkdir -p "$repo/fuzz/corpus/$target"
  printf 'a' >"$repo/fuzz/corpus/$target/plain"
done
out="$work/findings"
status=0
KNOT_FUZZ_OUT="$out" KNOT_FUZZ_JOBS=2 KNOT_FUZZ_MARGIN=30 "$repo/scripts/fuzz-all" 5s >"$work/fuzz-all.log" 2>&1 ||
  status=$?
[ "$status" = 1 ] || fail "fuzz-all ended with $status, not 1: $(cat "$work/fuzz-all.log")"
for target in fuzz_overflows fuzz_recovers; do
  ls "$out/$target"/crash-* >/dev/null 2>&1 || fail "$target: no crash kept: $(tail -20 "$out/$target.log")"
  grep -q "runtime error: signed integer overflow" "$out/$target.log" || fail "$target: no report in its log"
done
echo "fuzz-sanitizer-reports: the overflowing seed fails the replay, and fuzz-all keeps the overflow as a crash"
