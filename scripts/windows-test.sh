#!/usr/bin/env bash
# Cross-builds the Windows programs with MinGW-w64 and tests them under Wine:
#
#   scripts/windows-test.sh build BUILD_DIR       both cross builds
#   scripts/windows-test.sh prefix BUILD_DIR      a fresh Wine prefix only
#   scripts/windows-test.sh unit BUILD_DIR [win64|win32]   the unit tests
#   scripts/windows-test.sh cases BUILD_DIR win64|win32 PROGRAM_TESTS [ARGS]
#   scripts/windows-test.sh --packages            the Debian packages needed
#
# BUILD_DIR receives win64/ (the 64-bit program, its unit tests and
# command_line_reader.exe), win32/ (the same for 32 bits) and wine/prefix, a
# Wine prefix made by the first command that needs one and used as it is
# afterwards (the test command removes it before its first stage).
# "cases" runs PROGRAM_TESTS, the native brindlefetch_program_tests (the
# whole-program cases), against the .exe of that build (ARGS go to it, such
# as --gtest_filter), in two shards at once. The 64-bit program runs under
# /usr/lib/wine/wine64: /usr/bin/wine starts the 32-bit loader first when
# 32-bit Wine is installed, which costs seconds under qemu. The 32-bit one
# runs under /usr/lib/wine/wine, which needs scripts/setup-wine32.sh.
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
  # shellcheck source=scripts/lib.sh
  . "$source/scripts/lib.sh" || return
  new_build_generator "$binary"
  cmake "${GENERATOR_ARGS[@]}" -S "$source" -B "$binary" \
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
  if [[ -z ${WINE-} ]]; then
    WINE=wine
    [[ -x /usr/lib/wine/wine64 ]] && WINE=/usr/lib/wine/wine64
  fi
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

# wine_use DIR: the prefix in DIR as it is, made by wine_setup when it is
# not there yet.
wine_use() {
  if [[ ! -f $1/prefix/system.reg ]]; then
    wine_setup "$1"
    return
  fi
  WINEPREFIX=$(cd "$1" && pwd)/prefix
  WINE=${WINE:-/usr/lib/wine/wine64}
  WINESERVER=${WINESERVER:-wineserver}
  export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
  "$WINESERVER" -p </dev/null >/dev/null 2>&1 || return
  # A new server's first process starts the session (wineboot: services,
  # the Run keys). Left to the first case, two 32-bit starts at once made it
  # take minutes under qemu and put wineboot's messages on a case's standard
  # error; natively it takes a second.
  timeout 300 "$WINE" wineboot </dev/null >/dev/null 2>&1
}

# run_sharded LOG_PREFIX COMMAND...: COMMAND as CASE_SHARDS gtest shards at
# once (2 unless set), each with its output in LOG_PREFIX.N, shown when it is
# done; fails when any does.
run_sharded() {
  local log=$1 shards=${CASE_SHARDS:-2} i status=0
  shift
  local pids=()
  for ((i = 0; i < shards; i++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$@" </dev/null \
      >"$log.$i" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || status=1
    cat "$log.$i"
  done
  return $status
}

windows_test_main() {
  case ${1-} in
    --packages)
      echo "$WINDOWS_TEST_PACKAGES"
      return 0
      ;;
    build | prefix | unit | cases) ;;
    *)
      echo "usage: $0 build|prefix BUILD_DIR | unit BUILD_DIR [win64|win32] | cases BUILD_DIR win64|win32 PROGRAM_TESTS [ARGS...] | --packages" >&2
      return 2
      ;;
  esac
  local command=$1
  mkdir -p "$2" || return
  local build source
  build=$(cd "$2" && pwd)
  source=$(windows_test_source_dir)
  shift 2

  if [[ $command == build ]]; then
    echo "== 64-bit build (program, unit tests, command line reader)"
    cross_build "$source" "$build/win64" mingw-w64-x86_64.cmake \
      -DBRINDLEFETCH_TESTS=ON -DBRINDLEFETCH_WERROR=ON || return
    echo "== 32-bit build (program, unit tests, command line reader)"
    cross_build "$source" "$build/win32" mingw-w64-i686.cmake \
      -DBRINDLEFETCH_TESTS=ON -DBRINDLEFETCH_WERROR=ON || return
    return 0
  fi

  trap wine_teardown EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if [[ $command == prefix ]]; then
    wine_setup "$build/wine"
    return
  fi
  wine_use "$build/wine" || {
    echo "Wine did not start" >&2
    return 1
  }

  # Both commands name the program's width: unit's is optional (win64).
  local bits=win64
  [[ $command == cases || $# -gt 0 ]] && bits=$1
  # Wine's error messages on: a start that Wine could not make says so
  # there, and the runner starts it again (tests/run_program.h).
  local messages=-all,err+all loader
  case $bits in
    win64) loader=/usr/lib/wine/wine64 ;;
    win32)
      loader=/usr/lib/wine/wine
      bash "$source/scripts/setup-wine32.sh" --check || return
      # qemu 7.2 holds the whole span of a program's segments, and those of
      # Wine's preloader run from 0x08048000 to 0x7d400000: every DLL is
      # loaded away from its preferred address, and Wine reports that of
      # ntdll on every start ("relocate_ntdll ... expect trouble").
      messages+=,err-module
      ;;
    *)
      echo "windows-test: win64 or win32, not $bits" >&2
      return 2
      ;;
  esac

  if [[ $command == unit ]]; then
    local status=0 out=$build/wine/unit-tests-$bits.txt
    WINE=$loader WINEDEBUG=$messages WINE_TIMEOUT=600 wine_run "$out" \
      "$build/$bits/brindlefetch_tests.exe" --gtest_brief=1 || status=$?
    cat "$out" "$out.stderr"
    [[ $status -eq 0 ]] || echo "windows-test: $bits unit tests: exit status $status" >&2
    return $status
  fi

  local tests=$2
  shift 2
  # The cases run in a directory of their own: a program that is wrongly
  # handed a relative name leaves its file there, not in the checkout.
  mkdir -p "$build/wine/cases-$bits"
  (cd "$build/wine/cases-$bits" &&
    WINEDEBUG=$messages BRINDLEFETCH_PROGRAM=$build/$bits/brindlefetch.exe \
      BRINDLEFETCH_PREFIX=$loader \
      run_sharded "$build/wine/cases-$bits.log" "$tests" --gtest_brief=1 "$@")
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -u -o pipefail
  windows_test_main "$@"
fi
