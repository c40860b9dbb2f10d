# What scripts/ci-time and scripts/ci-stress share (sourced, not run).

# knot_ci_cores: the cores this process may use, into the array `cores`, one
# an element ("0-3,6" gives 0 1 2 3 6; a cpuset's cores when started in one).
knot_ci_cores() {
  cores=()
  local ranges r c
  IFS=, read -ra ranges <<<"$(taskset -pc $$ | sed 's/.*: *//')"
  for r in "${ranges[@]}"; do
    if [[ "$r" == *-* ]]; then
      for ((c = ${r%-*}; c <= ${r#*-}; c++)); do cores+=("$c"); done
    else
      cores+=("$r")
    fi
  done
}

# knot_ci_link_shared TOP WORK: CI finds the shared tools in ../shared beside
# its clone; the clones made in WORK find them there too. They are looked for
# beside the checkout TOP and beside each folder above it (a worktree may sit
# deeper than the main checkout).
knot_ci_link_shared() {
  local dir
  dir=$(cd "$1/.." && pwd)
  while [ "$dir" != / ]; do
    if [ -e "$dir/shared/tools/namecheck" ]; then
      ln -s "$(readlink -f "$dir/shared")" "$2/shared"
      return 0
    fi
    dir=$(dirname "$dir")
  done
  echo "ci: no shared/tools/namecheck beside $1 or a folder above it" >&2
  return 1
}
