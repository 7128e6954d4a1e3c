#!/usr/bin/env bash
# A build of this source tree in a folder of its own, as the test matrix's
# set-ups make them:
#
#   scripts/build-tree.sh [--check LANE] DIR [CMAKE_OPTION...] [-- TARGET...]
#
# first, with --check, whether the machine is set up for the lane of
# cmake/lanes.txt (scripts/setup.sh --check LANE); then
# configures DIR with the options (Ninja, where installed, for a new tree; a
# configured tree keeps the generator it has; what CMake says goes to
# DIR/configure.log, and shows when it fails) and builds the TARGETs (all
# without) with JOBS jobs, as many as the machine has cores unless set. CXX
# chooses the compiler of a new tree, as for cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ ${1-} == --check ]]; then
  bash "$root/scripts/setup.sh" --check "$2"
  shift 2
fi
[[ $# -ge 1 && $1 != -* ]] || {
  echo "usage: $0 [--check LANE] DIR [CMAKE_OPTION...] [-- TARGET...]" >&2
  exit 2
}
dir=$1
shift
options=()
while [[ $# -gt 0 && $1 != -- ]]; do
  options+=("$1")
  shift
done
[[ ${1-} == -- ]] && shift
[[ $# -eq 0 ]] || set -- --target "$@"

# CMake takes the generator from the environment for a new tree only.
command -v ninja >/dev/null 2>&1 && export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
mkdir -p "$dir"
cmake -S "$root" -B "$dir" "${options[@]}" >"$dir/configure.log" 2>&1 || {
  cat "$dir/configure.log" >&2
  exit 1
}
exec cmake --build "$dir" -j "${JOBS:-$(nproc)}" "$@"
