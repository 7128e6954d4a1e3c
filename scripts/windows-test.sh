#!/usr/bin/env bash
# The Windows programs on this machine: MinGW-w64 cross builds, and Wine to
# run them. CTest calls each command as a test or a fixture
# (cmake/test-matrix.cmake, the wine64 and wine32 labels); by hand they run
# the same way:
#
#   scripts/windows-test.sh build DIR win64|win32   cross-builds the program,
#                           its unit tests and command_line_reader.exe in
#                           DIR/win64 or DIR/win32
#   scripts/windows-test.sh session DIR     a fresh Wine prefix in DIR/wine,
#                           its wineserver kept running, its session started
#   scripts/windows-test.sh stop DIR        ends that wineserver and every
#                           Wine process it serves
#   scripts/windows-test.sh unit DIR win64|win32    the unit tests under Wine
#   scripts/windows-test.sh run DIR win64|win32 PROGRAM [ARGS...]
#                           runs PROGRAM under the Wine of that width in the
#                           prefix of DIR: the command prefix of the
#                           whole-program cases (BRINDLEFETCH_PREFIX)
#   scripts/windows-test.sh --packages      the Debian packages needed
#
# The 64-bit programs run under /usr/lib/wine/wine64: /usr/bin/wine starts
# the 32-bit loader first when 32-bit Wine is installed, which is slow under
# qemu. The 32-bit ones run under /usr/lib/wine/wine, which needs
# scripts/setup-wine32.sh.
#
# Sourcing the file defines the helpers without running anything.

WINDOWS_TEST_PACKAGES="g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64"

windows_test_source_dir() {
  cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd
}

# cross_build SOURCE_DIR BINARY_DIR TOOLCHAIN [CMAKE_ARGS...] [-- TARGETS...]:
# a Release build with the toolchain file cmake/TOOLCHAIN
# (scripts/build-tree.sh).
cross_build() {
  local source=$1 binary=$2 toolchain=$3
  shift 3
  bash "$source/scripts/build-tree.sh" "$binary" \
    -DCMAKE_TOOLCHAIN_FILE="$source/cmake/$toolchain" -DCMAKE_BUILD_TYPE=Release "$@"
}

# --- Wine ------------------------------------------------------------------

# wine_environment DIR [win64|win32]: the environment of every Wine start in
# the prefix DIR/prefix, and WINE, the loader of that width (win64 unless
# named). Wine's error messages stay on: a start that Wine could not make
# says so there, and the whole-program cases' runner starts it again
# (tests/run_program.h).
wine_environment() {
  WINEPREFIX=$(cd "$1" && pwd)/prefix
  WINESERVER=${WINESERVER:-wineserver}
  export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all,err+all
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
  case ${2:-win64} in
    win64) WINE=/usr/lib/wine/wine64 ;;
    win32)
      WINE=/usr/lib/wine/wine
      # qemu 7.2 holds the whole span of a program's segments, and those of
      # Wine's preloader run from 0x08048000 to 0x7d400000: every DLL is
      # loaded away from its preferred address, and Wine reports that of
      # ntdll on every start ("relocate_ntdll ... expect trouble").
      WINEDEBUG+=,err-module
      ;;
    *)
      echo "windows-test: win64 or win32, not $2" >&2
      return 2
      ;;
  esac
}

# wine_session DIR: a fresh prefix in DIR/prefix, a persistent wineserver and
# a started session. Wine's daemons inherit whatever descriptors they are
# started with, so every start here has stdin, stdout and stderr on
# /dev/null; otherwise they hold the caller's pipes open and whatever reads
# them (CTest) waits forever.
wine_session() {
  mkdir -p "$1" || return
  wine_environment "$1" win64 || return
  # A server left running on an old prefix would outlive its deleted files.
  if [[ -d $WINEPREFIX ]]; then
    "$WINESERVER" -k </dev/null >/dev/null 2>&1
  fi
  rm -rf "$WINEPREFIX"
  # wineserver needs the directory to exist; Wine fills an empty one.
  mkdir -p "$WINEPREFIX" || return
  "$WINESERVER" -p </dev/null >/dev/null 2>&1 || return
  # The first process of a new server starts the session (wineboot:
  # services, the Run keys). It starts here, before any case: two cases'
  # starts would otherwise race to start it, which crawls under qemu, and
  # wineboot's messages would land on a case's standard error.
  WINEDEBUG=-all timeout 300 "$WINE" wineboot -i </dev/null >/dev/null 2>&1
}

# Ends the wineserver of this prefix and every Wine process it serves.
wine_teardown() {
  if [[ -n ${WINEPREFIX-} ]]; then
    "${WINESERVER:-wineserver}" -k </dev/null >/dev/null 2>&1 || true
  fi
}

windows_test_main() {
  case ${1-} in
    --packages)
      echo "$WINDOWS_TEST_PACKAGES"
      return 0
      ;;
    build | session | stop | unit | run) ;;
    *)
      echo "usage: $0 build|unit DIR win64|win32 | session|stop DIR | run DIR win64|win32 PROGRAM [ARGS...] | --packages" >&2
      return 2
      ;;
  esac
  local command=$1
  mkdir -p "$2" || return
  local dir source
  dir=$(cd "$2" && pwd)
  source=$(windows_test_source_dir)
  shift 2

  case $command in
    build)
      local toolchain=mingw-w64-x86_64.cmake
      [[ ${1-} == win32 ]] && toolchain=mingw-w64-i686.cmake
      [[ ${1-} == win64 || ${1-} == win32 ]] || {
        echo "windows-test: build DIR win64|win32" >&2
        return 2
      }
      if [[ $1 == win32 ]]; then
        # 32-bit Windows programs run through qemu: kernel state that the
        # test command sets up; here only whether it is in place.
        bash "$source/scripts/setup-wine32.sh" --check || return
      fi
      cross_build "$source" "$dir/$1" "$toolchain" \
        -DBRINDLEFETCH_TESTS=ON -DBRINDLEFETCH_WERROR=ON
      ;;
    session)
      wine_session "$dir/wine"
      ;;
    stop)
      [[ -d $dir/wine ]] || return 0
      wine_environment "$dir/wine" && wine_teardown
      ;;
    unit)
      wine_environment "$dir/wine" "${1-}" || return
      # stdin on /dev/null: a terminal is never used, Wine's console adds
      # escape sequences.
      "$WINE" "$dir/$1/brindlefetch_tests.exe" --gtest_brief=1 </dev/null
      ;;
    run)
      wine_environment "$dir/wine" "${1-}" || return
      shift
      exec "$WINE" "$@"
      ;;
  esac
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -u -o pipefail
  windows_test_main "$@"
fi
