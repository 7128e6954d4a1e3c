#!/usr/bin/env bash
# Cross-builds the Windows program with MinGW-w64 and tests it under Wine.
#
#   scripts/windows-test.sh [--install] BUILD_DIR
#   scripts/windows-test.sh --packages        # the Debian packages it needs
#
# BUILD_DIR receives win64/ (the 64-bit .exe and the unit tests), win32/ (the
# 32-bit .exe, compiled only: 32-bit code cannot run on every machine that
# runs this) and wine/ (a fresh Wine prefix made for this run, and the files
# of the end-to-end runs in wine/e2e/).
#
# The end-to-end runs use, when set: BRINDLEFETCH_LINUX_EXE, the Linux
# program, whose help screen the .exe must match byte for byte; and
# BRINDLEFETCH_NGINX_PORT with BRINDLEFETCH_NGINX_ROOT, an nginx already
# serving one.bin, 100k.bin and empty.bin on 127.0.0.1 (otherwise the script
# starts one of its own). scripts/script-server.py plays the scripted peers.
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

# Servers the end-to-end runs started (script servers, nginx), so that
# e2e_stop_servers can end exactly those, also from the EXIT trap.
E2E_PIDS=()

e2e_stop_servers() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  E2E_PIDS=()
}

# e2e_forget PID: a server that has ended and been waited for. Its number
# may soon belong to another process, which must not be signalled.
e2e_forget() {
  local pid kept=()
  for pid in "${E2E_PIDS[@]}"; do
    [[ $pid == "$1" ]] || kept+=("$pid")
  done
  E2E_PIDS=("${kept[@]}")
}

# e2e_run NAME ARGS...: the .exe ($E2E_EXE) with ARGS, run in $E2E_WORK so
# that an output file may be named relatively, as a Windows user would.
# Standard output goes to NAME.out, standard error to NAME.out.stderr; the
# exit status is left in E2E_STATUS.
e2e_run() {
  local name=$1
  shift
  E2E_STATUS=0
  (cd "$E2E_WORK" && wine_run "$E2E_WORK/$name.out" "$E2E_EXE" "$@") ||
    E2E_STATUS=$?
}

# e2e_text_stdout BODY_FILE EXPECTED_FILE: what standard output must hold for
# a download with --s_body: the end of the header (CR LF, which the text
# stream hands over as CR CR LF), then the body with a CR put in front of
# each of its LF bytes.
e2e_text_stdout() {
  python3 -c 'import sys
body = open(sys.argv[1], "rb").read()
sys.stdout.buffer.write(b"\r\r\n" + body.replace(b"\n", b"\r\n"))' "$1" >"$2"
}

# e2e_start_script_server NAME RESPONSE_FILE [--reset]: a one-shot server
# (scripts/script-server.py) that will answer with RESPONSE_FILE and record
# the request in NAME.request. Sets E2E_SERVER_PORT and E2E_SERVER_PID.
e2e_start_script_server() {
  local name=$1 response=$2
  shift 2
  local portfile="$E2E_WORK/$name.port"
  rm -f "$portfile" "$E2E_WORK/$name.request"
  python3 "$(windows_test_source_dir)/scripts/script-server.py" \
    --port-file "$portfile" --request-file "$E2E_WORK/$name.request" \
    --response-file "$response" --timeout 10 "$@" \
    </dev/null >/dev/null 2>"$E2E_WORK/$name.server.stderr" &
  E2E_SERVER_PID=$!
  E2E_PIDS+=("$E2E_SERVER_PID")
  local i
  for ((i = 0; i < 100; i++)); do
    if [[ -s $portfile ]]; then
      E2E_SERVER_PORT=$(<"$portfile")
      return 0
    fi
    kill -0 "$E2E_SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  check_fail "$name: the script server did not start:" \
    "$(cat "$E2E_WORK/$name.server.stderr")"
  return 1
}

# e2e_finish_script_server NAME: waits (5 s at most) for the server to end
# and checks that it served one connection.
e2e_finish_script_server() {
  local name=$1 i status=0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$E2E_SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill "$E2E_SERVER_PID" 2>/dev/null
  wait "$E2E_SERVER_PID" 2>/dev/null || status=$?
  e2e_forget "$E2E_SERVER_PID"
  check_status "$name: script server" 0 "$status"
  check_empty "$name: script server stderr" "$E2E_WORK/$name.server.stderr"
}

# e2e_start_nginx WORK: nginx (scripts/lib.sh) on a docroot of its own with
# the files the download checks use. Sets E2E_NGINX_PORT and
# E2E_NGINX_ROOT; NGINX_PID and NGINX_PORT of a caller who sourced lib.sh
# are left as they were.
e2e_start_nginx() {
  local work=$1 lib
  lib="$(windows_test_source_dir)/scripts/lib.sh"
  # shellcheck source=scripts/lib.sh
  . "$lib" || return
  E2E_NGINX_ROOT="$work/www"
  mkdir -p "$E2E_NGINX_ROOT" || return
  : >"$E2E_NGINX_ROOT/empty.bin"
  printf 'x' >"$E2E_NGINX_ROOT/one.bin"
  head -c 102400 /dev/urandom >"$E2E_NGINX_ROOT/100k.bin"
  chmod -R a+rX "$work"
  local saved_pid=${NGINX_PID-} saved_port=${NGINX_PORT-} status=0
  NGINX_PID=
  start_nginx "$E2E_NGINX_ROOT" "$work/nginx" || status=$?
  [[ -n ${NGINX_PID-} ]] && E2E_PIDS+=("$NGINX_PID")
  E2E_NGINX_PORT=${NGINX_PORT-}
  NGINX_PID=$saved_pid
  NGINX_PORT=$saved_port
  return "$status"
}

# run_end_to_end EXE WORK_DIR: whole-program checks of EXE under Wine against
# servers on 127.0.0.1, each with the exact bytes expected. WORK_DIR is
# emptied first, so that no file of an earlier run can pass for a new one.
# Uses these from the environment when set:
#   BRINDLEFETCH_LINUX_EXE    the Linux program, whose help screen the .exe
#                             must reproduce byte for byte
#   BRINDLEFETCH_NGINX_PORT,  a running nginx on 127.0.0.1 and its docroot
#   BRINDLEFETCH_NGINX_ROOT   (with one.bin, 100k.bin and empty.bin); without
#                             them an nginx of its own is started and stopped
# Bodies stay small: Wine receives slowly. Each run is bounded by
# WINE_TIMEOUT (20 s here) and each script server by its own time-out.
run_end_to_end() {
  E2E_EXE=$1
  E2E_WORK=$2
  local WINE_TIMEOUT=${WINE_TIMEOUT:-20}
  rm -rf "$E2E_WORK"
  mkdir -p "$E2E_WORK" || {
    check_fail "cannot make $E2E_WORK"
    return
  }
  E2E_WORK=$(cd "$E2E_WORK" && pwd)

  e2e_help
  e2e_refused
  e2e_unknown_host
  e2e_nginx
  e2e_bare_lf_header
  e2e_reset_mid_body
  e2e_credentials

  e2e_stop_servers
}

# The --user and --pass values are blanked in the command line that other
# processes read (command_line_reader.exe, built beside the program, reads
# it as process viewers do) while the download waits for its answer; the
# request still carries them. Only the values' characters go, with the
# escapes that spell them; a word of the same argument that no option took
# stays, and so does a value behind "--".
e2e_credentials() {
  local w=$E2E_WORK
  local reader
  reader="$(dirname "$E2E_EXE")/command_line_reader.exe"
  if [[ ! -f $reader ]]; then
    echo "note: no $reader: blanked credentials not checked"
    return 0
  fi
  printf 'HTTP/1.0 200 OK\r\n\r\nbody' >"$w/cred.response"
  rm -f "$w/cred.release"
  e2e_start_script_server cred "$w/cred.response" \
    --hold-file "$w/cred.release" || return
  local port=$E2E_SERVER_PORT i pid status=0
  # The non-ASCII value reaches the program as typed only from UTF-8.
  (cd "$w" && LC_ALL=C.UTF-8 wine_run "$w/cred.out" "$E2E_EXE" --host=127.0.0.1 \
    --port="$port" --user=alice '--pass=s3cr"et x' --s_body \
    '--ua=a --pass=tw\"o' --pass 'ä€𝄞z' -- --pass=stays) &
  pid=$!
  for ((i = 0; i < 200; i++)); do
    [[ -s $w/cred.request ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  wine_run "$w/cred.cmdline" "$reader" brindlefetch.exe ||
    check_fail "credentials: command_line_reader: $(cat "$w/cred.cmdline.stderr")"
  : >"$w/cred.release"
  wait "$pid" || status=$?
  e2e_finish_script_server cred
  check_status "credentials" 0 "$status"
  # What follows the program's name, which Wine spells its own way.
  local seen expected
  seen=$(sed -E 's/\r$//; s/^("[^"]*"|[^ "]*) //' "$w/cred.cmdline")
  expected="--host=127.0.0.1 --port=$port --user=      \"--pass=         x\""
  expected+=" --s_body \"--ua=a --pass=       \" --pass       -- --pass=stays"
  [[ $seen == "$expected" ]] ||
    check_fail "credentials: command line [$seen], expected [$expected]"
  grep -q 'Authorization: Basic YWxpY2U6w6TigqzwnYSeeg==' "$w/cred.request" ||
    check_fail "credentials: request $(od -c "$w/cred.request" | head)"
  printf '\r\r\nbody' >"$w/cred.expected"
  check_bytes "credentials: stdout" "$w/cred.expected" "$w/cred.out"
}

# No argument: the help screen, status 0, the same bytes as on Linux.
e2e_help() {
  local w=$E2E_WORK linux=${BRINDLEFETCH_LINUX_EXE-}
  e2e_run help
  check_status "help" 0 "$E2E_STATUS"
  check_empty "help stderr" "$w/help.out.stderr"
  if [[ -n $linux ]]; then
    local status=0
    "$linux" </dev/null >"$w/help.expected" 2>/dev/null || status=$?
    check_status "help: the Linux program $linux" 0 "$status"
    check_bytes "help: .exe against $linux" "$w/help.expected" "$w/help.out"
  else
    echo "note: BRINDLEFETCH_LINUX_EXE not set: help checked for line ends only"
    if [[ $(wc -l <"$w/help.out") != 20 ]]; then
      check_fail "help: $(wc -l <"$w/help.out") lines, expected 20"
    elif [[ $(grep -c $'\r$' "$w/help.out") != 20 ]]; then
      check_fail "help: a line ends without CR LF"
    elif [[ $(head -n 1 "$w/help.out") != $'Brindle-Fetch 1.00\r' ]]; then
      check_fail "help: title line is $(head -n 1 "$w/help.out" | od -c)"
    fi
  fi
}

# Nothing listens: one report line ended by a bare LF, status 1, and an
# existing file of the output's name is left as it was.
e2e_refused() {
  local w=$E2E_WORK port
  port=$(closed_port) || {
    check_fail "no free port on 127.0.0.1"
    return
  }
  printf 'kept\n' >"$w/refused.bin"
  cp "$w/refused.bin" "$w/refused.bin.expected"
  e2e_run refused --host=127.0.0.1 --port="$port" --f_body --output=refused.bin
  check_status "refused" 1 "$E2E_STATUS"
  printf '%s\n' "brindlefetch.runtime.Exception: can't connect." \
    >"$w/refused.expected"
  check_bytes "refused" "$w/refused.expected" "$w/refused.out"
  check_empty "refused stderr" "$w/refused.out.stderr"
  check_bytes "refused: existing output file" "$w/refused.bin.expected" \
    "$w/refused.bin"
}

# A name the resolver does not know: the report before any connection, and
# no output file made. An empty name is never looked up: Windows' resolver
# would answer it with the local machine, and the program would connect to
# itself ("can't connect." on a closed port, a download from a local server).
e2e_unknown_host() {
  local w=$E2E_WORK port
  port=$(closed_port) || {
    check_fail "no free port on 127.0.0.1"
    return
  }
  printf '%s\n' "brindlefetch.runtime.Exception: host or IP ?" \
    >"$w/nohost.expected"
  local name host
  for name in nohost emptyhost; do
    host=no-such-host.invalid
    [[ $name == emptyhost ]] && host=
    rm -f "$w/$name.bin"
    e2e_run "$name" --host="$host" --port="$port" --retry=2 --f_body \
      --output="$name.bin"
    check_status "$name" 1 "$E2E_STATUS"
    check_bytes "$name" "$w/nohost.expected" "$w/$name.out"
    check_empty "$name stderr" "$w/$name.out.stderr"
    if [[ -e $w/$name.bin ]]; then
      check_fail "$name: the output file was made"
    fi
  done
}

# Downloads from nginx: the file byte for byte with --f_body, the body as
# text on standard output with --s_body.
e2e_nginx() {
  local w=$E2E_WORK port root
  if [[ -n ${BRINDLEFETCH_NGINX_PORT-} && -n ${BRINDLEFETCH_NGINX_ROOT-} ]]; then
    port=$BRINDLEFETCH_NGINX_PORT
    root=$BRINDLEFETCH_NGINX_ROOT
  else
    e2e_start_nginx "$w/nginx-own" || {
      check_fail "nginx did not start"
      return
    }
    port=$E2E_NGINX_PORT
    root=$E2E_NGINX_ROOT
  fi
  printf '\r\r\n' >"$w/header-end.expected"
  local f
  for f in one.bin 100k.bin empty.bin; do
    if [[ ! -f $root/$f ]]; then
      check_fail "nginx: $root/$f is missing"
      continue
    fi
    e2e_run "file-$f" --host=127.0.0.1 --port="$port" --path="/$f" \
      --f_body --output="got-$f"
    check_status "nginx $f --f_body" 0 "$E2E_STATUS"
    check_bytes "nginx $f --f_body: file" "$root/$f" "$w/got-$f"
    check_bytes "nginx $f --f_body: stdout" "$w/header-end.expected" \
      "$w/file-$f.out"
    check_empty "nginx $f --f_body: stderr" "$w/file-$f.out.stderr"

    e2e_run "text-$f" --host=127.0.0.1 --port="$port" --path="/$f" --s_body
    check_status "nginx $f --s_body" 0 "$E2E_STATUS"
    e2e_text_stdout "$root/$f" "$w/text-$f.expected"
    check_bytes "nginx $f --s_body: stdout" "$w/text-$f.expected" \
      "$w/text-$f.out"
    check_empty "nginx $f --s_body: stderr" "$w/text-$f.out.stderr"
  done
}

# A header with bare LF line ends: every line reaches the file with CR LF,
# the byte after the blank line's LF is dropped (the program takes it for
# the LF of a CR LF), and the body follows byte for byte. The same run checks
# the request: every setting that adds a line to it is given.
e2e_bare_lf_header() {
  local w=$E2E_WORK
  printf 'HTTP/1.1 200 OK\nContent-Type: application/octet-stream\n\n' \
    >"$w/lf.response"
  # The body: "!" (dropped), then LF, CR, NUL and 0xFF among plain text.
  printf '!line one\nline two\r\n\000\001\377\r\rend\n' >>"$w/lf.response"
  {
    printf 'HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n'
    printf 'line one\nline two\r\n\000\001\377\r\rend\n'
  } >"$w/lf.file.expected"
  {
    printf 'HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n'
    printf '\r\r\n'
    printf 'line one\r\nline two\r\r\n\000\001\377\r\rend\r\n'
  } >"$w/lf.expected"
  rm -f "$w/lf.bin"
  e2e_start_script_server lf "$w/lf.response" || return
  local port=$E2E_SERVER_PORT
  e2e_run lf --host=127.0.0.1 --port="$port" --path=/x --user=u --pass=p \
    --lang=de --size=10 --s_head --s_body --f_head --f_body --output=lf.bin
  e2e_finish_script_server lf
  check_status "bare LF header" 0 "$E2E_STATUS"
  check_bytes "bare LF header: file" "$w/lf.file.expected" "$w/lf.bin"
  check_bytes "bare LF header: stdout" "$w/lf.expected" "$w/lf.out"
  check_empty "bare LF header: stderr" "$w/lf.out.stderr"
  printf '%s\r\n' 'GET /x HTTP/1.1' 'Accept-Encoding: deflate' \
    'Range: bytes=0-9' 'Accept-Language: de' 'Authorization: Basic dTpw' \
    'User-Agent: Brindle-Fetch/1.00' "Host: 127.0.0.1:$port" \
    'Connection: Close' '' >"$w/lf.request.expected"
  check_bytes "bare LF header: request" "$w/lf.request.expected" \
    "$w/lf.request"
}

# A reset half way through the body: a failure, not an end. One report line
# (the system's wording after the fixed start), then the end of the header,
# which the text stream hands over only at exit; status 1; the output file
# is emptied and holds nothing of the cut body. The server resets only once
# the program waits in a receive: Wine loses a reset that comes earlier
# (see scripts/script-server.py).
e2e_reset_mid_body() {
  local w=$E2E_WORK
  {
    printf 'HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n'
    head -c 1000 /dev/zero | tr '\0' 'b'
  } >"$w/reset.response"
  printf 'stale\n' >"$w/reset.bin"
  e2e_start_script_server reset "$w/reset.response" --reset || return
  local port=$E2E_SERVER_PORT
  e2e_run reset --host=127.0.0.1 --port="$port" --path=/cut --f_body \
    --output=reset.bin
  e2e_finish_script_server reset
  check_status "reset" 1 "$E2E_STATUS"
  if ! python3 -c 'import re, sys
out = open(sys.argv[1], "rb").read()
sys.exit(not re.fullmatch(
    rb"brindlefetch\.stream\.ReadException: Unable to receive from socket: "
    rb"[^\r\n]+\n\r\r\n", out))' "$w/reset.out"; then
    check_fail "reset: stdout is $(od -c "$w/reset.out" | head -8)"
  fi
  check_empty "reset: stderr" "$w/reset.out.stderr"
  if [[ ! -e $w/reset.bin ]]; then
    check_fail "reset: the output file is gone"
  fi
  check_empty "reset: output file" "$w/reset.bin"
  printf '%s\r\n' 'GET /cut HTTP/1.1' 'Accept-Encoding: deflate' \
    'User-Agent: Brindle-Fetch/1.00' "Host: 127.0.0.1:$port" \
    'Connection: Close' '' >"$w/reset.request.expected"
  check_bytes "reset: request" "$w/reset.request.expected" "$w/reset.request"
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

# Everything a run may leave behind: servers first, then Wine.
windows_test_cleanup() {
  e2e_stop_servers
  wine_teardown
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
  trap windows_test_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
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
