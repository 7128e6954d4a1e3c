#!/usr/bin/env bash
# Installs what the tests need, builds the program and its tests, starts a
# local nginx for the whole-download tests, and runs every test.
#   scripts/test.sh            everything
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib.sh

install_packages cmake g++ make libgtest-dev python3 nginx
# shellcheck disable=SC2046  # a list of package names
install_packages $(bash scripts/windows-test.sh --packages)

# stage NAME: the heading of the next step, with the time spent so far.
stage() {
  echo "== $1 (at ${SECONDS}s)"
}

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 2 ] && jobs=2

stage "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEFETCH_TESTS=ON \
  -DBRINDLEFETCH_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

work=$(mktemp -d)
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

# Files for the whole-download tests: the server sends them as they are.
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
echo "== nginx on 127.0.0.1:$NGINX_PORT"

stage "unit and whole-program tests"
# A build that lost its tests must not pass: no test found is an error.
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" --timeout 600

stage "Windows: cross build, unit tests and whole-program runs under Wine"
BRINDLEFETCH_LINUX_EXE=$root/build/brindlefetch bash scripts/windows-test.sh build-windows

stage "the same tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# Optimised as the release is, so the sanitizers see the code that ships;
# line tables (-g1) are all their reports need, and compile much faster.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEFETCH_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DBRINDLEFETCH_TESTS=ON -DBRINDLEFETCH_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" --timeout 900

stage "fuzzing"
bash scripts/fuzz.sh

stage "leaks and descriptors"
bash scripts/leak-check.sh build/brindlefetch

stage "release: hardening, Debian package, Windows zips"
# The Windows zips take their programs from the Windows test's builds.
BRINDLEFETCH_WINDOWS_BUILDS=$root/build-windows bash scripts/release-test.sh build
stage "done"
