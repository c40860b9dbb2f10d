#!/usr/bin/env bash
# The format check (scripts/check-format) on a small checkout of its own: it
# passes a formatted tree, fails one with a file laid out otherwise and names
# that file alone, and passes again once the file is formatted.
#   tests/tooling/check-format.sh TOP    (the checkout, for its script and style)
set -euo pipefail
top=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/knot-check-format.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
git init -q .
mkdir scripts src
cp "$top/scripts/check-format" scripts/
cp "$top/.clang-format" .
printf 'int twice(int x) { return 2 * x; }\n' >src/good.cpp
printf '#pragma once\n\nint twice(int x);\n' >src/good.h
git add -A
git -c user.name=t -c user.email=t@example.invalid commit -qm tree

fail() { echo "check-format test: $*" >&2; exit 1; }

scripts/check-format >out.txt 2>&1 || fail "a formatted tree failed: $(cat out.txt)"

printf 'int  thrice(int x){return 3*x;}\n' >src/bad.cpp
git add src/bad.cpp
if scripts/check-format >out.txt 2>&1; then fail "a badly laid out file passed"; fi
grep -q 'src/bad.cpp' out.txt || fail "the failing file is not named: $(cat out.txt)"
! grep -q 'src/good' out.txt || fail "a formatted file is named: $(cat out.txt)"

clang-format -i src/bad.cpp
scripts/check-format >out.txt 2>&1 || fail "the mended tree failed: $(cat out.txt)"
echo "check-format test: passed"
