#!/usr/bin/env bash
# The test command: installs what the tests need, builds, and runs every
# test through CTest, as many at a time as the machine has cores, or only
# those of the labels named:
#
#   scripts/test.sh [LABEL...]
#
# What each label runs, against which build and through which runner, is
# declared in cmake/test-matrix.cmake: CTest schedules, times and sums up
# (CONTRIBUTING.md has the labels). The build is build/; CTest's record of
# the run is build/test-results.xml (JUnit).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
. scripts/windows-test.sh
. scripts/linux-cross-test.sh

# What the build needs comes first; everything else is installed while it
# compiles (on a fresh machine the installs are the longest single wait).
install_packages cmake g++ ninja-build libgtest-dev googletest python3 nginx
log=$(mktemp)
trap 'rm -f "$log"' EXIT
(
  # shellcheck disable=SC2086  # a list of package names
  install_packages valgrind qemu-user-static clang libclang-rt-dev $WINDOWS_TEST_PACKAGES \
    $LINUX_CROSS_TEST_PACKAGES crossbuild-essential-arm64 \
    debhelper devscripts dpkg-dev lintian man-db mandoc zip unzip binutils diffoscope &&
    # 32-bit Windows programs, and the arm64 and s390x ones, run through
    # qemu: kernel state that a restart clears, so it is put back (as root)
    # every time; it fails loudly where it cannot work.
    bash scripts/setup-wine32.sh &&
    bash scripts/setup-qemu-user.sh
) </dev/null >"$log" 2>&1 &
installs=$!

status=0
bash scripts/build-tree.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEFETCH_TESTS=ON \
  -DBRINDLEFETCH_WERROR=ON -DBRINDLEFETCH_TEST_MATRIX=ON || status=$?
wait "$installs" || {
  cat "$log" >&2
  echo "installing the test packages failed" >&2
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
