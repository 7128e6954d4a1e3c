#!/usr/bin/env bash
# Tests the POSIX layer's plain ways, as on a system without Linux's extras
# (no recvmmsg, mremap, MAP_NORESERVE, MADV_HUGEPAGE, SOCK_CLOEXEC or
# MSG_NOSIGNAL): brindlefetch_portable and brindlefetch_tests_portable hold
# the program's code and the unit tests of the Linux build with only the
# system layer compiled the plain way. Checks that the program asks the C
# library for no Linux-only call, and runs the unit tests and every
# whole-program case against that program.
#
#   scripts/portable-test.sh [BUILD_DIR]      (default: build)
#
# BUILD_DIR is a test build of the project (scripts/test.sh's "build" stage
# makes it); the script configures one there when there is none.
#
# Uses the nginx named by BRINDLEFETCH_NGINX_PORT and BRINDLEFETCH_NGINX_ROOT
# when both are set (scripts/test.sh's, serving empty.bin, one.bin, 100k.bin
# and 64m.bin); otherwise starts one of its own for the run. Installs nothing:
# it needs what scripts/test.sh installs (cmake, g++, libgtest-dev, nginx).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=scripts/lib.sh
. scripts/lib.sh

build=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 2 ] && jobs=2

work=$(mktemp -d)
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

echo "== the plain POSIX layer's program and tests in $build"
if [[ ! -f $build/CMakeCache.txt ]]; then
  new_build_generator "$build"
  cmake "${GENERATOR_ARGS[@]}" -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEFETCH_TESTS=ON \
    -DBRINDLEFETCH_WERROR=ON >"$work/cmake.log" || {
    cat "$work/cmake.log" >&2
    exit 1
  }
fi
cmake --build "$build" -j "$jobs" --target brindlefetch_portable \
  --target brindlefetch_tests_portable --target brindlefetch_program_tests
# The program asks the C library for no Linux-only call.
linux_only=$(nm -D --undefined-only "$build/brindlefetch_portable" | awk '{ print $NF }' |
  sed 's/@.*//' | grep -xE 'recvmmsg|mremap|madvise|accept4|pipe2' || true)
if [[ -n $linux_only ]]; then
  echo "FAIL: $build/brindlefetch_portable still calls: $linux_only" >&2
  exit 1
fi

if [[ -z ${BRINDLEFETCH_NGINX_PORT-} || -z ${BRINDLEFETCH_NGINX_ROOT-} ]]; then
  serve_download_files "$work"
fi
echo "== nginx on 127.0.0.1:$BRINDLEFETCH_NGINX_PORT"

echo "== unit and whole-program tests on the plain POSIX ways"
"$build/brindlefetch_tests_portable" --gtest_brief=1
BRINDLEFETCH_PROGRAM=$(cd "$build" && pwd)/brindlefetch_portable \
  "$build/brindlefetch_program_tests" --gtest_brief=1
