#!/usr/bin/env bash
# The nginx of the whole-download cases, as a CTest fixture: started by one
# test, used by the cases (BRINDLEFETCH_NGINX=DIR), stopped by another.
#
#   scripts/test-files.sh start DIR   serves DIR/www (empty.bin, one.bin,
#                                     and 100k.bin and 64m.bin of random
#                                     bytes) on 127.0.0.1; the port in DIR/port
#   scripts/test-files.sh stop DIR    ends that nginx
#
# nginx outlives the starting script: its standard streams go to
# DIR/nginx.log, so that CTest, which waits for every holder of a test's
# output to close it, sees the start end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

[[ $# -eq 2 && ($1 == start || $1 == stop) ]] || {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}
dir=$2

stop() {
  [[ -f $dir/pid ]] || return 0
  local pid
  pid=$(cat "$dir/pid")
  kill "$pid" 2>/dev/null || true
  # Not our child: wait for it by polling, up to five seconds.
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$dir/pid" "$dir/port"
}

if [[ $1 == stop ]]; then
  stop
  exit 0
fi

stop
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
  exit 1
}
echo "$NGINX_PID" >"$dir/pid"
echo "$NGINX_PORT" >"$dir/port"
echo "nginx on 127.0.0.1:$NGINX_PORT serves $www"
