#!/usr/bin/env bash
# Runs brindlefetch under valgrind and fails on any memory error, any leaked
# block and any descriptor still open at exit besides 0, 1 and 2:
#   - a whole download to standard output and a file,
#   - a download cut by a reset in the middle of the body,
#   - the help screen.
# The servers are one-shot python3 peers on 127.0.0.1.
#   scripts/leak-check.sh [EXE]     EXE defaults to build/brindlefetch
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

exe=$(realpath "${1:-build/brindlefetch}")
[ -x "$exe" ] || {
  echo "leak-check: no executable at $exe" >&2
  exit 1
}
install_packages valgrind python3

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# serve MODE RESPONSE_FILE: a one-shot server in the background that reads
# the request, sends the response file, then closes (MODE close: its sending
# side first, then waits for the client) or resets (MODE reset: SO_LINGER
# with a time of 0). Sets PORT and server_pid.
serve() {
  rm -f "$work/port"
  python3 - "$1" "$2" "$work/port" <<'PY' &
import os, socket, struct, sys
mode, response, port_file = sys.argv[1:4]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
listener.settimeout(30)
with open(port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
conn, _ = listener.accept()
conn.settimeout(30)
request = b""
while b"\r\n\r\n" not in request:
    chunk = conn.recv(65536)
    if not chunk:
        break
    request += chunk
with open(response, "rb") as f:
    conn.sendall(f.read())
if mode == "reset":
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
else:
    conn.shutdown(socket.SHUT_WR)
    while conn.recv(65536):
        pass
conn.close()
PY
  server_pid=$!
  local _
  for _ in $(seq 1 200); do
    [ -s "$work/port" ] && break
    sleep 0.05
  done
  [ -s "$work/port" ] || {
    echo "leak-check: the test server did not start" >&2
    exit 1
  }
  PORT=$(cat "$work/port")
}

end_server() {
  wait "$server_pid" || true
  server_pid=
}

failures=0

# check NAME EXPECTED_STATUS ARGS...: runs the executable under valgrind
# with standard output in NAME.out and the report in NAME.log.
check() {
  local name=$1 expected=$2 log="$work/$1.log" status=0
  shift 2
  # A distinct code for valgrind's own finding, since the program's failure
  # status is 1; a run that hangs ends after 300 s with status 124.
  timeout 300 valgrind --leak-check=full --show-leak-kinds=all --track-fds=yes \
    --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 \
    --log-file="$log" "$exe" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null ||
    status=$?
  local problems=()
  [ "$status" -eq 99 ] && problems+=("valgrind reported errors")
  [ "$status" -ne 99 ] && [ "$status" -ne "$expected" ] &&
    problems+=("exit status $status, expected $expected")
  [ -s "$work/$name.err" ] && problems+=("standard error: $(head -c 300 "$work/$name.err")")
  grep -q 'ERROR SUMMARY: 0 errors' "$log" || problems+=("memory errors")
  grep -Eq '(definitely|indirectly|possibly) lost: [1-9]' "$log" && problems+=("leaked memory")
  grep -q 'still reachable: [1-9]' "$log" && problems+=("memory still reachable at exit")
  # Each open descriptor is listed as "Open <kind> N: ..." followed by where
  # it was opened; those the program inherited (the log file itself among
  # them) are marked so.
  local leaked
  leaked=$(awk '
    /Open .*(descriptor|socket) [0-9]+:/ {
      match($0, /(descriptor|socket) [0-9]+:/)
      split(substr($0, RSTART, RLENGTH), w, /[ :]/)
      fd = w[2]; pending = 1; next
    }
    pending { if ($0 !~ /inherited from parent/ && fd > 2) printf "%s ", fd; pending = 0 }
  ' "$log")
  [ -n "$leaked" ] && problems+=("descriptors left open at exit: $leaked")
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $name"
  else
    echo "FAILED: $name" >&2
    printf '  %s\n' "${problems[@]}" >&2
    sed 's/^/  | /' "$log" >&2
    failures=$((failures + 1))
  fi
}

# A response of 200 KiB of random bytes after a plain header.
head -c 204800 /dev/urandom >"$work/body"
{
  printf 'HTTP/1.1 200 OK\r\nContent-Length: 204800\r\n\r\n'
  cat "$work/body"
} >"$work/whole"
printf 'HTTP/1.1 200 OK\r\nContent-Length: 204800\r\n\r\n' >"$work/cut"
head -c 100000 "$work/body" >>"$work/cut"

check help 0

serve close "$work/whole"
check download 0 --host=127.0.0.1 --port="$PORT" --path=/body \
  --s_head --s_body --f_head --f_body --output="$work/download.file" --buf=4096
end_server
if ! cmp -s "$work/whole" "$work/download.file"; then
  echo "FAILED: download: the output file differs from the response" >&2
  failures=$((failures + 1))
fi

serve reset "$work/cut"
check reset-mid-body 1 --host=127.0.0.1 --port="$PORT" --path=/body \
  --s_body --f_head --f_body --output="$work/reset.file"
end_server
if ! grep -q '^brindlefetch.stream.ReadException: ' "$work/reset-mid-body.out"; then
  echo "FAILED: reset-mid-body: no report line on standard output" >&2
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "leak-check: $failures run(s) failed" >&2
  exit 1
fi
echo "leak-check: no errors, no leaks, no descriptors left open"
