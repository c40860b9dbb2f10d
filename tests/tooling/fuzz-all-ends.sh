#!/usr/bin/env bash
# scripts/fuzz-all on a checkout of its own, made here, whose fuzz targets
# are stand-ins: one that hangs after a finding, ignoring every signal it can,
# with a worker of its own that does the same, and one that ends in time.
# fuzz-all still ends: the hung target's process group is ended a margin
# after its time, none of its processes is left, and its finding and its log
# are kept, the log saying it was ended, and fuzz-all fails for it.
#   tests/tooling/fuzz-all-ends.sh SCRIPTS    (the checkout's scripts/ folder)
set -euo pipefail
scripts=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/knot-fuzz-all-ends.XXXXXX")
trap 'rm -rf "$work"' EXIT

repo="$work/repo"
mkdir -p "$repo/scripts" "$repo/build/fuzz/fuzz" "$repo/fuzz/corpus/fuzz_hangs" "$repo/fuzz/corpus/fuzz_ends"
cp "$scripts/fuzz-all" "$repo/scripts/"
# The build is done already.
printf '#!/bin/sh\nexit 0\n' >"$repo/scripts/build"
chmod +x "$repo/scripts/build"
echo seed >"$repo/fuzz/corpus/fuzz_hangs/seed"
echo seed >"$repo/fuzz/corpus/fuzz_ends/seed"
# Both stand-ins read the artifact prefix as the fuzzer does; the marker in
# their command lines finds them and their workers in /proc.
cat >"$repo/build/fuzz/fuzz/fuzz_hangs" <<STUB
#!/usr/bin/env bash
# fuzz-all-ends stand-in in $work
trap '' TERM INT HUP ALRM QUIT
for arg; do case "\$arg" in -artifact_prefix=*) prefix=\${arg#-artifact_prefix=} ;; esac; done
echo found >"\${prefix}crash-stand-in"
echo "#42	DONE   cov: 1 ft: 1 corp: 1/1b exec/s: 1 rss: 1Mb"
bash -c 'trap "" TERM INT HUP ALRM QUIT; while :; do sleep 0.2; done' fuzz-all-ends-worker "$work" &
while :; do sleep 0.2; done
STUB
cat >"$repo/build/fuzz/fuzz/fuzz_ends" <<'STUB'
#!/usr/bin/env bash
echo "#7	DONE   cov: 1 ft: 1 corp: 1/1b exec/s: 1 rss: 1Mb"
STUB
chmod +x "$repo/build/fuzz/fuzz/fuzz_hangs" "$repo/build/fuzz/fuzz/fuzz_ends"

fail() {
  echo "fuzz-all-ends: $*" >&2
  [ -f "$work/log" ] && cat "$work/log" >&2
  exit 1
}
out="$work/findings"
status=0
KNOT_FUZZ_OUT="$out" KNOT_FUZZ_MARGIN=1 KNOT_FUZZ_JOBS=2 "$repo/scripts/fuzz-all" 1s >"$work/log" 2>&1 || status=$?
[ "$status" = 1 ] || fail "fuzz-all ended with $status, not 1 for the hung target"
# Nothing of the hung target is left: neither the stand-in nor its worker.
# (The bracket keeps grep from finding itself: its folder begins "knot-".)
name=$(basename "$work")
left=$({ grep -lsa "$(dirname "$work")/[k]${name#k}" /proc/[0-9]*/cmdline || true; } | wc -l)
[ "$left" = 0 ] || fail "$left processes of the hung target are still running"
# Its finding and its log are kept, the log saying why it ended.
[ -f "$out/fuzz_hangs/crash-stand-in" ] || fail "the hung target's finding is gone"
grep -q "^#42" "$out/fuzz_hangs.log" || fail "the hung target's own log lines are gone"
grep -q "fuzz_hangs still ran 1 s after its 1 s: its process group was ended" "$out/fuzz_hangs.log" ||
  fail "the hung target's log does not say it was ended"
# The summary names it as ended and the other one as not.
grep -Eq "^fuzz_hangs +1 +0 +0 +0 +yes +42 " "$work/log" || fail "the summary does not show the hung target ended"
grep -Eq "^fuzz_ends +0 +0 +0 +0 +no +7 " "$work/log" || fail "the summary does not show the other target in time"
[ ! -e "$out/fuzz_ends/ended" ] || fail "the target that ended in time is marked ended"

# A time that the fuzzer would read as no limit, or not a time, is refused.
for bad in 0 0s 5m 1.5 s; do
  if "$repo/scripts/fuzz-all" "$bad" >/dev/null 2>&1; then fail "the time '$bad' was taken"; fi
done
echo "fuzz-all-ends: the hung target was ended with its worker, its finding and log kept"
