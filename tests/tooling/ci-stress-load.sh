#!/usr/bin/env bash
# scripts/ci-stress --load on a checkout of its own, made here, whose CI only
# counts the busy loops beside it: every round has them all while its runs
# go, and none is left once the script has ended.
#   tests/tooling/ci-stress-load.sh SCRIPTS    (the checkout's scripts/ folder)
set -euo pipefail
scripts=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/knot-ci-stress-load.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The shared tools CI looks for beside the checkout.
mkdir -p "$work/shared/tools" "$work/repo/scripts" "$work/repo/.ci"
printf '#!/bin/sh\n' >"$work/shared/tools/namecheck"
chmod +x "$work/shared/tools/namecheck"
cp "$scripts/ci-stress" "$scripts/ci-common.sh" "$work/repo/scripts/"
# The runs' clones sit in the stress run's folder, which the loops' names carry.
cat >"$work/repo/.ci/run" <<'STUB'
#!/usr/bin/env bash
folder=$(dirname "$PWD")
# The processes whose command line names them (the bracket keeps grep from
# finding itself).
grep -lsa "[c]i-stress busy loop in $folder" /proc/[0-9]*/cmdline | wc -l >>"$KNOT_TEST_LOOPS_SEEN"
STUB
git -C "$work/repo" init --quiet
git -C "$work/repo" add -A
git -C "$work/repo" -c user.name=test -c user.email=test@localhost commit --quiet -m stub

fail() {
  echo "ci-stress-load: $*" >&2
  exit 1
}
seen="$work/seen"
KNOT_TEST_LOOPS_SEEN="$seen" TMPDIR="$work" "$work/repo/scripts/ci-stress" --runs 2 --rounds 2 --load 3 >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; fail "the stress run failed"; }
# Each run of each round saw the three loops of its round (and only those).
[ "$(tr '\n' ' ' <"$seen")" = "3 3 3 3 " ] || fail "the runs saw these busy loops: $(tr '\n' ' ' <"$seen")"
grep -q "^== round 2: 3 busy loops beside the runs" "$work/log" || fail "the second round did not say its loops"
grep -q "2 at once on .*, 3 busy loops beside them, 2 round(s)" "$work/log" || fail "the summary does not name the loops"
# None outlives the script.
left=$({ grep -lsa "[c]i-stress busy loop in $work/" /proc/[0-9]*/cmdline || true; } | wc -l)
[ "$left" = 0 ] || fail "$left busy loops are still running"

# A number is needed.
if "$work/repo/scripts/ci-stress" --load many >/dev/null 2>&1; then fail "--load many was taken"; fi
echo "ci-stress-load: the busy loops came and went with each round"
