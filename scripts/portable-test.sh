#!/usr/bin/env bash
# Builds the program and its tests with the POSIX layer's plain ways forced
# (BRINDLEFETCH_PORTABLE_POSIX: no recvmmsg, mremap, MAP_NORESERVE,
# MADV_HUGEPAGE, SOCK_CLOEXEC or MSG_NOSIGNAL, as on a system without them),
# and runs the unit and whole-program tests (ctest) on them.
#
#   scripts/portable-test.sh [BUILD_DIR]      (default: build-portable)
#
# The whole-program cases run from BRINDLEFETCH_PROGRAM_TESTS when it names
# a built brindlefetch_program_tests (scripts/test.sh passes its main
# build's: the cases do not depend on the system layer, only the program they
# start does); otherwise they are built here too.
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

build=${1:-build-portable}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 2 ] && jobs=2

work=$(mktemp -d)
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

echo "== portable POSIX build in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEFETCH_TESTS=ON \
  -DBRINDLEFETCH_WERROR=ON -DBRINDLEFETCH_PORTABLE_POSIX=ON >"$work/cmake.log" ||
  {
    cat "$work/cmake.log" >&2
    exit 1
  }
grep -F 'POSIX layer:' "$work/cmake.log"
program_tests=${BRINDLEFETCH_PROGRAM_TESTS-}
targets=(--target brindlefetch --target brindlefetch_tests)
[[ -x $program_tests ]] || {
  targets+=(--target brindlefetch_program_tests)
  program_tests=$build/brindlefetch_program_tests
}
cmake --build "$build" -j "$jobs" "${targets[@]}"
# The program asks the C library for no Linux-only call.
linux_only=$(nm -D --undefined-only "$build/brindlefetch" | awk '{ print $NF }' |
  sed 's/@.*//' | grep -xE 'recvmmsg|mremap|madvise|accept4|pipe2' || true)
if [[ -n $linux_only ]]; then
  echo "FAIL: $build/brindlefetch still calls: $linux_only" >&2
  exit 1
fi

if [[ -z ${BRINDLEFETCH_NGINX_PORT-} || -z ${BRINDLEFETCH_NGINX_ROOT-} ]]; then
  # The files the whole-download tests fetch.
  www="$work/www"
  mkdir -p "$www"
  : >"$www/empty.bin"
  printf 'x' >"$www/one.bin"
  head -c 102400 /dev/urandom >"$www/100k.bin"
  head -c 67108864 /dev/urandom >"$www/64m.bin"
  chmod -R a+rX "$work"
  start_nginx "$www" "$work/nginx"
  export BRINDLEFETCH_NGINX_PORT=$NGINX_PORT
  export BRINDLEFETCH_NGINX_ROOT=$www
fi
echo "== nginx on 127.0.0.1:$BRINDLEFETCH_NGINX_PORT"

echo "== unit and whole-program tests on the plain POSIX ways"
"$build/brindlefetch_tests" --gtest_brief=1
BRINDLEFETCH_PROGRAM=$(cd "$build" && pwd)/brindlefetch "$program_tests" --gtest_brief=1
