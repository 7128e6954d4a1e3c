#!/usr/bin/env bash
# nginx on 127.0.0.1, for the tests, the demo and the benchmark:
#
#   scripts/nginx.sh start DIR      the whole-download cases' fixture: serves
#                                   DIR/www (empty.bin, one.bin, and 100k.bin
#                                   and 64m.bin of random bytes), the port in
#                                   DIR/port (the cases: BRINDLEFETCH_NGINX=DIR)
#   scripts/nginx.sh stop DIR       ends that nginx
#   scripts/nginx.sh serve DOCROOT WORKDIR
#                                   serves DOCROOT until SIGTERM, SIGINT or
#                                   SIGHUP; the port is the first line of
#                                   standard output (bench/run.py)
#
# Sourcing the file defines start_nginx and stop_nginx (scripts/run.sh)
# without running anything. Each nginx has a configuration of its own, one
# process, and keeps everything it writes in its work folder.

# free_port: a loopback port with nothing listening on it right now.
free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# start_nginx DOCROOT WORKDIR: serves DOCROOT on 127.0.0.1:$NGINX_PORT until
# stop_nginx, with WORKDIR/nginx.conf made from scripts/nginx.conf.in.
# Everything nginx writes stays in WORKDIR. The port is free when
# chosen but may be taken before nginx binds it (another test starting a
# server): then nginx exits, and it is started again on another port.
start_nginx() {
  local docroot=$1 work=$2 attempt
  mkdir -p "$work/logs" "$work/tmp"
  for attempt in 1 2 3 4 5; do
    NGINX_PORT=$(free_port)
    sed -e "s|@DOCROOT@|$docroot|g; s|@WORK@|$work|g; s|@PORT@|$NGINX_PORT|g" \
      "$(dirname "${BASH_SOURCE[0]}")/nginx.conf.in" >"$work/nginx.conf"
    rm -f "$work/nginx.pid"
    nginx -c "$work/nginx.conf" -p "$work" -e "$work/logs/error.log" &
    NGINX_PID=$!
    if wait_for_nginx "$work"; then
      return 0
    fi
    stop_nginx
    echo "nginx did not start on port $NGINX_PORT (attempt $attempt)" >&2
  done
  echo "nginx did not start; see $work/logs/error.log" >&2
  return 1
}

# wait_for_nginx WORKDIR: true once the nginx of NGINX_PID listens on
# NGINX_PORT: nginx writes its process id into WORKDIR/nginx.pid only after
# it has bound and listens on its sockets. False when it has died (the port
# was taken) or is still not listening after five seconds.
wait_for_nginx() {
  local i
  for i in $(seq 1 100); do
    kill -0 "$NGINX_PID" 2>/dev/null || return 1
    [[ $(cat "$1/nginx.pid" 2>/dev/null) != "$NGINX_PID" ]] || return 0
    sleep 0.05
  done
  return 1
}

# serve_nginx DOCROOT WORKDIR: start_nginx for a program that is not a shell
# script (the serve command). Prints the port on one line of standard
# output, keeps nginx running until this shell gets SIGTERM, SIGINT or
# SIGHUP, then stops it and exits 0. Returns 1 when nginx cannot start or
# ends on its own. It sets traps: meant for a shell of its own.
serve_nginx() {
  # nginx inherits standard output: on standard error, it leaves the caller's
  # pipe with the port line alone.
  start_nginx "$1" "$2" >&2 || return 1
  trap 'stop_nginx; exit 0' TERM INT HUP
  echo "$NGINX_PORT"
  wait "$NGINX_PID" || true
  echo "nginx ended on its own; see $2/logs/error.log" >&2
  return 1
}

stop_nginx() {
  if [ -n "${NGINX_PID:-}" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
  fi
}

# fixture_start DIR, fixture_stop DIR: the start and stop commands. nginx
# outlives the starting script: its standard streams go to DIR/nginx.log, so
# that CTest, which waits for every holder of a test's output to close it,
# sees the start end.
fixture_stop() {
  local dir=$1 pid
  [[ -f $dir/pid ]] || return 0
  pid=$(cat "$dir/pid")
  kill "$pid" 2>/dev/null || true
  # Not our child: wait for it by polling, up to five seconds.
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$dir/pid" "$dir/port"
}

fixture_start() {
  local dir=$1 www
  fixture_stop "$dir"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  www=$dir/www
  mkdir -p "$www"
  : >"$www/empty.bin"
  printf 'x' >"$www/one.bin"
  head -c 102400 /dev/urandom >"$www/100k.bin"
  head -c 67108864 /dev/urandom >"$www/64m.bin"
  chmod -R a+rX "$dir"
  start_nginx "$www" "$dir/nginx" </dev/null >"$dir/nginx.log" 2>&1 || {
    cat "$dir/nginx.log" >&2
    return 1
  }
  echo "$NGINX_PID" >"$dir/pid"
  echo "$NGINX_PORT" >"$dir/port"
  echo "nginx on 127.0.0.1:$NGINX_PORT serves $www"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  case "${1-} $#" in
    "start 2") fixture_start "$2" ;;
    "stop 2") fixture_stop "$2" ;;
    "serve 3") serve_nginx "$2" "$3" ;;
    *)
      echo "usage: $0 start|stop DIR | serve DOCROOT WORKDIR" >&2
      exit 2
      ;;
  esac
fi
