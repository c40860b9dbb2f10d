#!/usr/bin/env bash
# What scripts/install-deps asks apt for, on a small checkout of its own with
# the project's scripts/packages.txt and stand-ins for apt-get, apt-cache,
# dpkg-query and id in front of PATH (dpkg-deb is the real one: the package
# it unpacks is one the test builds):
#   - the run command's installation (--game) on a machine with nothing
#     installed asks for every game package and for none of the tests' (the
#     sound server, the X server, strace, the test frameworks, the format
#     check among them), and downloads nothing;
#   - the tests' installation asks for both lists, and for what the sound
#     server depends on at the version it names exactly, but not for the
#     server: that is downloaded and unpacked into build/unpacked;
#   - once all is there it asks for nothing; a client library upgraded
#     under the unpacked server unpacks its new version again;
#   - --check says whether the packages are there; not as root, it prints
#     the command to run and installs nothing.
#   tests/tooling/install-deps.sh SCRIPTS_DIR
set -euo pipefail
scripts=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/knot-install-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
top=$work/checkout
mkdir -p "$top/scripts" "$work/bin" "$work/state"
cp "$scripts/install-deps" "$scripts/packages.txt" "$top/scripts/"

fail() { echo "install-deps test: $*" >&2; exit 1; }

# The packages of a section of the list, as install-deps reads them.
section() {
  awk -v want="[$1]" '{ sub(/#.*/, ""); gsub(/[[:space:]]/, "") }
    /^\[.*\]$/ { on = ($0 == want); next }
    on && $0 != "" { print }' "$top/scripts/packages.txt"
}
mapfile -t game < <(section game)
mapfile -t tests < <(section tests)
[ ${#game[@]} -gt 0 ] && [ ${#tests[@]} -gt 0 ] || fail "packages.txt has no [game] or no [tests] section"
[ "$(section unpacked)" = pulseaudio ] || fail "the sound server is not the one package to unpack: $(section unpacked | tr '\n' ' ')"
for p in pulseaudio xvfb strace libgtest-dev libgmock-dev libbenchmark-dev clang-format; do
  printf '%s\n' "${game[@]}" | grep -qx "$p" && fail "$p is in the game's list"
done

# The stand-ins. The machine's state: installed packages ("name version" a
# line), apt's candidate version of the sound server, and a log of every
# apt-get call.
state=$work/state
: >"$state/installed"
echo 16.1-1 >"$state/candidate"
: >"$state/apt-get.log"
echo 0 >"$state/uid"
cat >"$work/bin/id" <<EOF
#!/bin/sh
[ "\$1" = -u ] && exec cat "$state/uid"
exec /usr/bin/id "\$@"
EOF
cat >"$work/bin/apt-cache" <<EOF
#!/bin/sh
[ "\$1" = policy ] || exit 1
echo "\$2:"
echo "  Installed: (none)"
echo "  Candidate: \$(cat "$state/candidate")"
EOF
# dpkg-query -W -f=FORMAT NAME...: the installed ones, in the two formats
# install-deps asks for.
cat >"$work/bin/dpkg-query" <<EOF
#!/bin/bash
format=\${2#-f=}
shift 2
awk -v format="\$format" 'NR == FNR { version[\$1] = \$2; next }
  !(\$0 in version) { missing = 1; next }
  format ~ /Status/ { print \$0, version[\$0], "install ok installed"; next }
  { print \$0 "=" version[\$0] }
  END { exit missing }' "$state/installed" <(printf '%s\n' "\$@")
EOF
# apt-get: update does nothing; install marks its packages installed (at
# the version asked for, or 1.0); download builds the sound server's
# package of the version asked for, with a server and a module.
cat >"$work/bin/apt-get" <<EOF
#!/bin/bash
echo "\$*" >>"$state/apt-get.log"
args=()
for a in "\$@"; do case "\$a" in -*|*::*=*) ;; *) args+=("\$a") ;; esac; done
case "\${args[0]}" in
  update) ;;
  install)
    for p in "\${args[@]:1}"; do
      name=\${p%%=*} version=1.0
      [[ "\$p" == *=* ]] && version=\${p#*=}
      grep -v "^\$name " "$state/installed" >"$state/installed.new" || true
      echo "\$name \$version" >>"$state/installed.new"
      mv "$state/installed.new" "$state/installed"
    done ;;
  download)
    p=\${args[1]} name=\${p%%=*} version=\${p#*=}
    root=\$(mktemp -d)
    mkdir -p "\$root/DEBIAN" "\$root/usr/bin" "\$root/usr/lib/pulse-16.1/modules" "\$root/usr/lib/x86_64-linux-gnu/pulseaudio"
    printf '#!/bin/sh\necho %s\n' "\$version" >"\$root/usr/bin/pulseaudio"
    chmod 755 "\$root/usr/bin/pulseaudio"
    : >"\$root/usr/lib/pulse-16.1/modules/module-null-sink.so"
    printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: t <t@example.invalid>\nDescription: t\nDepends: libasound2 (>= 1.2), libpulse0 (= %s), libsystemd0 | libelogind0, pulseaudio-utils\n' \
      "\$name" "\$version" "\$version" >"\$root/DEBIAN/control"
    dpkg-deb --build --root-owner-group "\$root" "\${name}_\${version}_all.deb" >/dev/null
    rm -rf "\$root" ;;
  *) exit 100 ;;
esac
EOF
chmod 755 "$work/bin/"*
export PATH="$work/bin:$PATH"

# The packages the last `apt-get install` of the log asked for, a line each.
asked() { grep '^install ' "$state/apt-get.log" | tail -n 1 | tr ' ' '\n' | grep -v '^-\|^install$' | sort -u; }
# Runs install-deps with ARGS, its output into out.txt.
deps() { "$top/scripts/install-deps" "$@" >"$work/out.txt" 2>&1; }

# The run command's installation on a machine without a package.
deps --game || fail "--game failed: $(cat "$work/out.txt")"
[ "$(asked)" = "$(printf '%s\n' "${game[@]}" | sort -u)" ] ||
  fail "--game asked for other packages than the game's: $(diff <(printf '%s\n' "${game[@]}" | sort -u) <(asked) || true)"
! grep -q '^download' "$state/apt-get.log" || fail "--game downloaded the sound server"
[ ! -e "$top/build/unpacked" ] || fail "--game unpacked something"
deps --check --game || fail "--check --game failed after --game installed the game's packages"
if deps --check; then fail "--check passed without the tests' packages"; fi

# The tests' installation.
: >"$state/apt-get.log"
deps || fail "the tests' installation failed: $(cat "$work/out.txt")"
grep -q '^.*download.* pulseaudio=16.1-1$' "$state/apt-get.log" || fail "the sound server was not downloaded: $(cat "$state/apt-get.log")"
[ "$("$top/build/unpacked/pulseaudio/usr/bin/pulseaudio")" = 16.1-1 ] || fail "the sound server is not unpacked into build/unpacked"
expected=$(printf '%s\n' "${tests[@]}" libasound2 libpulse0=16.1-1 libsystemd0 | sort -u)
[ "$(asked)" = "$expected" ] || fail "the tests' installation asked for other packages: $(diff <(echo "$expected") <(asked) || true)"
asked | grep -qx pulseaudio && fail "the sound server was installed"
deps --check || fail "--check failed with everything installed"

# Nothing to do the next time.
: >"$state/apt-get.log"
deps || fail "a second installation failed: $(cat "$work/out.txt")"
[ ! -s "$state/apt-get.log" ] || fail "a second installation called apt-get: $(cat "$state/apt-get.log")"

# The client library upgraded under it: the server is unpacked again at
# apt's new candidate.
echo 16.1-2 >"$state/candidate"
sed -i 's/^libpulse0 .*/libpulse0 16.1-2/' "$state/installed"
deps || fail "the installation after an upgrade failed: $(cat "$work/out.txt")"
[ "$("$top/build/unpacked/pulseaudio/usr/bin/pulseaudio")" = 16.1-2 ] || fail "the upgraded server was not unpacked"
! grep -q '^install ' "$state/apt-get.log" || fail "the upgrade installed something: $(cat "$state/apt-get.log")"

# Not as root: the command to run, and nothing installed.
echo 1000 >"$state/uid"
sed -i '/^clang-format /d' "$state/installed"
: >"$state/apt-get.log"
if deps; then fail "a missing package passed not as root"; fi
grep -q 'apt-get install -y --no-install-recommends clang-format$' "$work/out.txt" ||
  fail "the command to run is not printed: $(cat "$work/out.txt")"
[ ! -s "$state/apt-get.log" ] || fail "apt-get ran not as root: $(cat "$state/apt-get.log")"
echo "install-deps test: passed"
