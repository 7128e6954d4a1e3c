#!/usr/bin/env bash
# The test command: sets the machine up, builds, and runs every test through
# CTest, as many at a time as the machine has cores, or only those of the
# labels named:
#
#   scripts/test.sh [LABEL...]
#
# What each label runs, against which build and through which runner, is a
# row of cmake/lanes.txt, made into tests by cmake/test-matrix.cmake: CTest
# schedules, times and sums up. The build is build/; CTest's record of the
# run is build/test-results.xml (JUnit).
set -euo pipefail
cd "$(dirname "$0")/.."

# What the build needs comes first; everything else is set up while it
# compiles (on a fresh machine the installs are the longest single wait).
# The binfmt_misc entries are kernel state that a restart clears, so this
# puts them back (as root) every time; it fails loudly where it cannot work.
bash scripts/setup.sh native
log=$(mktemp)
trap 'rm -f "$log"' EXIT
bash scripts/setup.sh </dev/null >"$log" 2>&1 &
setup=$!

status=0
bash scripts/build-tree.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEFETCH_TESTS=ON \
  -DBRINDLEFETCH_WERROR=ON -DBRINDLEFETCH_TEST_MATRIX=ON || status=$?
wait "$setup" || {
  cat "$log" >&2
  echo "setting the machine up failed" >&2
  exit 1
}
cat "$log"
[[ $status -eq 0 ]] || exit "$status"

selection=()
if [[ $# -gt 0 ]]; then
  known=$(ctest --test-dir build --print-labels | sed -n 's/^  //p' | paste -sd ' ')
  for label in "$@"; do
    [[ " $known " == *" $label "* ]] || {
      echo "unknown label $label; the labels: $known" >&2
      exit 2
    }
  done
  selection=(-L "^($(IFS='|' && echo "$*"))\$")
fi
# A build that lost its tests must not pass: no test found is an error.
exec ctest --test-dir build -j "$(nproc)" --output-on-failure --no-tests=error \
  --output-junit test-results.xml "${selection[@]}"
