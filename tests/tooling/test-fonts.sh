#!/usr/bin/env bash
# The font configuration the tests run with (scripts/test-fonts-conf, written
# by the build to CONF) shows exactly the fonts that the font packages of
# scripts/packages.txt install under /usr/share/fonts: none of another
# package (whatever else the machine has installed), and all of theirs.
#   test-fonts.sh SCRIPTS_DIR CONF
set -euo pipefail
scripts=$1 conf=$2
[ -f "$conf" ] || { echo "test-fonts: no font configuration at $conf" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/knot-test-fonts.XXXXXX")
trap 'rm -rf "$work"' EXIT
sed -e 's/#.*//' -e 's/[[:space:]]//g' "$scripts/packages.txt" | grep '^fonts-' | sort -u >"$work/packages"
while read -r p; do
  dpkg -L "$p" | grep -E '^/usr/share/fonts/.*\.(ttf|otf|ttc|otc|pfb|pfa|pcf|pcf\.gz|otb)$' || true
done <"$work/packages" | sort -u >"$work/expected"
FONTCONFIG_FILE=$conf FONTCONFIG_PATH= fc-list --format '%{file}\n' | sort -u >"$work/seen"
status=0
if extra=$(comm -13 "$work/expected" "$work/seen") && [ -n "$extra" ]; then
  echo "test-fonts: fonts of no listed package are seen:" >&2
  while read -r f; do echo "   $f ($(dpkg -S "$f" 2>/dev/null | cut -d: -f1 || echo no package))" >&2; done <<<"$extra"
  status=1
fi
if missing=$(comm -23 "$work/expected" "$work/seen") && [ -n "$missing" ]; then
  echo "test-fonts: fonts of the listed packages are not seen:" >&2
  sed 's/^/   /' <<<"$missing" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "test-fonts: $(wc -l <"$work/seen") fonts seen, all of the listed packages"
exit "$status"
