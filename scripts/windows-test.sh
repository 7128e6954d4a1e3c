#!/usr/bin/env bash
# Wine on this machine, for the Windows programs of the wine64 and wine32
# lanes (cmake/lanes.txt). CTest calls each command as a test, a fixture or
# the lanes' command prefix; by hand they run the same way:
#
#   scripts/windows-test.sh session DIR     a fresh Wine prefix in DIR, its
#                           wineserver kept running, its session started
#   scripts/windows-test.sh stop DIR        ends that wineserver and every
#                           Wine process it serves
#   scripts/windows-test.sh run DIR win64|win32 PROGRAM [ARGS...]
#                           runs PROGRAM under the Wine of that width in the
#                           prefix of DIR: the lanes' command prefix
#
# The 64-bit programs run under /usr/lib/wine/wine64: /usr/bin/wine starts
# the 32-bit loader first when 32-bit Wine is installed, which is slow under
# qemu. The 32-bit ones run under /usr/lib/wine/wine, through qemu
# (scripts/setup.sh wine32).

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
  # A server left running on an old prefix would outlive its deleted files
  # (where none runs, this says so and does nothing).
  "$WINESERVER" -k </dev/null >/dev/null 2>&1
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

windows_test_main() {
  case "${1-} $#" in
    "session 2") wine_session "$2" ;;
    "stop 2")
      # Ends the wineserver of this prefix and every Wine process it serves.
      [[ -d $2 ]] || return 0
      wine_environment "$2" && { "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true; }
      ;;
    run\ *)
      wine_environment "$2" "${3-}" || return
      shift 3
      exec "$WINE" "$@"
      ;;
    *)
      echo "usage: $0 session|stop DIR | run DIR win64|win32 PROGRAM [ARGS...]" >&2
      return 2
      ;;
  esac
}

set -u -o pipefail
windows_test_main "$@"
