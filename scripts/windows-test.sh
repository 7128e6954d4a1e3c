#!/usr/bin/env bash
# Cross-builds the Windows program with MinGW-w64 and tests it under Wine.
#
#   scripts/windows-test.sh [--install] BUILD_DIR
#   scripts/windows-test.sh --packages        # the Debian packages it needs
#
# BUILD_DIR receives win64/ (the 64-bit .exe and the unit tests), win32/ (the
# 32-bit .exe, compiled only: 32-bit code cannot run on every machine that
# runs this) and wineprefix/ (a fresh Wine prefix made for this run).
# --install runs apt-get for the packages first; without it nothing is
# installed. Never add the i386 architecture or install wine32 for this: the
# 64-bit Wine is all it needs, and a half-working 32-bit Wine breaks the
# `wine` wrapper for 64-bit programs too.
#
# Sourcing the file defines the helpers without running anything.

WINDOWS_TEST_PACKAGES="g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64"

windows_test_source_dir() {
  cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd
}

windows_install_packages() {
  local lib
  lib="$(windows_test_source_dir)/scripts/lib.sh"
  # shellcheck disable=SC2086  # the list is meant to split into words
  if [[ -f $lib ]]; then
    # shellcheck source=scripts/lib.sh
    . "$lib"
    install_packages $WINDOWS_TEST_PACKAGES
  else
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      $WINDOWS_TEST_PACKAGES
  fi
}

# cross_build SOURCE_DIR BINARY_DIR TOOLCHAIN [CMAKE_ARGS...] -- [TARGETS...]
cross_build() {
  local source=$1 binary=$2 toolchain=$3
  shift 3
  local args=()
  while [[ $# -gt 0 && $1 != -- ]]; do
    args+=("$1")
    shift
  done
  [[ ${1-} == -- ]] && shift
  local targets=()
  local t
  for t in "$@"; do
    targets+=(--target "$t")
  done
  cmake -S "$source" -B "$binary" \
    -DCMAKE_TOOLCHAIN_FILE="$source/cmake/$toolchain" \
    -DCMAKE_BUILD_TYPE=Release "${args[@]}" &&
    cmake --build "$binary" -j "${JOBS:-2}" "${targets[@]}"
}

# --- Wine ------------------------------------------------------------------

# wine_setup DIR: a fresh prefix in DIR (made absolute), a persistent
# wineserver and an initialised prefix. Wine's daemons inherit whatever
# descriptors they are started with, so every start here has stdin, stdout
# and stderr on /dev/null; otherwise they hold the caller's pipes open and
# whatever reads them (CI) waits forever.
wine_setup() {
  mkdir -p "$1" || return
  WINEPREFIX=$(cd "$1" && pwd)/prefix
  WINE=${WINE:-wine}
  WINESERVER=${WINESERVER:-wineserver}
  # A server left running on an old prefix would outlive its deleted files.
  if [[ -d $WINEPREFIX ]]; then
    WINEPREFIX=$WINEPREFIX "$WINESERVER" -k </dev/null >/dev/null 2>&1
  fi
  rm -rf "$WINEPREFIX"
  # wineserver needs the directory to exist; Wine fills an empty one.
  mkdir -p "$WINEPREFIX" || return
  export WINEPREFIX
  export WINEARCH=win64
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
  "$WINESERVER" -p </dev/null >/dev/null 2>&1 || return
  timeout 300 "$WINE" wineboot -i </dev/null >/dev/null 2>&1
}

# Ends the wineserver of this prefix and every Wine process it serves.
wine_teardown() {
  if [[ -n ${WINEPREFIX-} ]]; then
    "${WINESERVER:-wineserver}" -k </dev/null >/dev/null 2>&1 || true
  fi
}

# wine_run OUT EXE [ARGS...]: runs EXE with stdin on /dev/null, stdout into
# the file OUT and stderr into OUT.stderr, within WINE_TIMEOUT seconds (60).
# Returns the program's exit status. A terminal is never used: Wine's console
# adds escape sequences, so only pipes, files and /dev/null are byte-exact.
wine_run() {
  local out=$1
  shift
  timeout "${WINE_TIMEOUT:-60}" "$WINE" "$@" </dev/null >"$out" 2>"$out.stderr"
}

# --- Checks ----------------------------------------------------------------

WINDOWS_FAILURES=0

check_fail() {
  echo "FAIL: $*" >&2
  WINDOWS_FAILURES=$((WINDOWS_FAILURES + 1))
}

# check_status WHAT EXPECTED ACTUAL
check_status() {
  if [[ $2 != "$3" ]]; then
    check_fail "$1: exit status $3, expected $2"
  fi
}

# check_bytes WHAT EXPECTED_FILE ACTUAL_FILE: byte-for-byte comparison.
check_bytes() {
  if ! cmp -s "$2" "$3"; then
    check_fail "$1: bytes differ"
    cmp "$2" "$3" >&2 || true
  fi
}

# check_empty WHAT FILE
check_empty() {
  if [[ -s $2 ]]; then
    check_fail "$1: expected no output, got $(head -c 200 "$2" | od -c | head -3)"
  fi
}

# --- End-to-end runs of the 64-bit .exe -------------------------------------

# run_end_to_end EXE WORK_DIR: whole-program checks against servers on
# 127.0.0.1, using wine_run and the check_* helpers. Keep bodies small: Wine
# receives slowly.
run_end_to_end() {
  local exe=$1 work=$2 status
  mkdir -p "$work"

  # No argument: the help screen, each line ended by CR LF, status 0.
  status=0
  wine_run "$work/help.out" "$exe" || status=$?
  check_status "help" 0 "$status"
  check_empty "help stderr" "$work/help.out.stderr"
  if [[ ! -s $work/help.out ]]; then
    check_fail "help: nothing on standard output"
  elif [[ $(grep -c $'\r$' "$work/help.out") != $(wc -l <"$work/help.out") ]]; then
    check_fail "help: a line ends without CR LF"
  fi

  # Nothing listens: one report line ended by a bare LF, status 1.
  local port
  port=$(closed_port) || {
    check_fail "no free port on 127.0.0.1"
    return
  }
  status=0
  wine_run "$work/refused.out" "$exe" --host=127.0.0.1 --port="$port" ||
    status=$?
  check_status "refused" 1 "$status"
  printf '%s\n' "brindlefetch.runtime.Exception: can't connect." \
    >"$work/refused.expected"
  check_bytes "refused" "$work/refused.expected" "$work/refused.out"
  check_empty "refused stderr" "$work/refused.out.stderr"
}

# A port on 127.0.0.1 that nothing listens on: one the system handed out and
# took back.
closed_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}

# --- Main ------------------------------------------------------------------

windows_test_main() {
  local install=0
  while [[ $# -gt 0 ]]; do
    case $1 in
      --install) install=1 ;;
      --packages)
        echo "$WINDOWS_TEST_PACKAGES"
        return 0
        ;;
      -*)
        echo "unknown option $1" >&2
        return 2
        ;;
      *) break ;;
    esac
    shift
  done
  if [[ $# -ne 1 ]]; then
    echo "usage: $0 [--install] BUILD_DIR | --packages" >&2
    return 2
  fi
  mkdir -p "$1" || return
  local build source
  build=$(cd "$1" && pwd)
  source=$(windows_test_source_dir)

  if [[ $install == 1 ]]; then
    windows_install_packages || return
  fi

  echo "== 64-bit build (program and unit tests)"
  cross_build "$source" "$build/win64" mingw-w64-x86_64.cmake \
    -DBRINDLEFETCH_TESTS=ON -DBRINDLEFETCH_WERROR=ON || return
  echo "== 32-bit build (program only, compiled, not run)"
  cross_build "$source" "$build/win32" mingw-w64-i686.cmake \
    -DBRINDLEFETCH_TESTS=OFF -DBRINDLEFETCH_WERROR=ON -- brindlefetch || return

  echo "== Wine prefix"
  trap wine_teardown EXIT
  wine_setup "$build/wine" || {
    echo "Wine did not start" >&2
    return 1
  }

  echo "== unit tests under Wine"
  local status=0
  WINE_TIMEOUT=600 wine_run "$build/wine/unit-tests.txt" \
    "$build/win64/brindlefetch_tests.exe" --gtest_brief=1 || status=$?
  cat "$build/wine/unit-tests.txt"
  check_status "unit tests" 0 "$status"

  echo "== end-to-end runs under Wine"
  run_end_to_end "$build/win64/brindlefetch.exe" "$build/wine/e2e"

  if [[ $WINDOWS_FAILURES -ne 0 ]]; then
    echo "windows-test: $WINDOWS_FAILURES check(s) failed" >&2
    return 1
  fi
  echo "windows-test: all checks passed"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -u -o pipefail
  windows_test_main "$@"
fi
