# Shared by the project's scripts: package installs, a local nginx, and what
# a release is stamped with (its version and time). Source it; it defines
# functions only.

# install_packages PKG...: installs the Debian packages that are missing.
install_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root, or: sudo apt-get install ${missing[*]})" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  # In a subshell whose exit always removes the policy file it made, even
  # when apt-get fails under set -e: left behind, it would keep every service
  # on this machine from starting.
  (
    # Keep package scripts from starting services (nginx would take port 80).
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
      trap 'rm -f "$policy"' EXIT
      printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy"
    fi
    # Another apt run (an unattended upgrade, a second job) holds the lock
    # for a while: wait for it. A mirror can fail for a moment: try again.
    apt_get=(apt-get -o DPkg::Lock::Timeout=600)
    updated=0
    for attempt in 1 2 3; do
      if "${apt_get[@]}" update -qq; then
        updated=1
        break
      fi
      echo "apt-get update failed (attempt $attempt of 3)" >&2
      sleep $((attempt * 5))
    done
    [ "$updated" -eq 1 ] || exit 1
    DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y -qq \
      --no-install-recommends "${missing[@]}" >/dev/null
  )
}

# new_build_generator BUILD_DIR: sets GENERATOR_ARGS to the CMake generator
# for BUILD_DIR: Ninja for a new directory where it is installed (the Linux
# test build: 46 s instead of make's 50 s), nothing for a directory already
# configured (CMake keeps the generator it chose then).
# shellcheck disable=SC2034  # GENERATOR_ARGS is for the caller
new_build_generator() {
  GENERATOR_ARGS=()
  if [ ! -f "$1/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    GENERATOR_ARGS=(-G Ninja)
  fi
}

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
# stop_nginx. Everything nginx writes stays in WORKDIR. The port is free when
# chosen but may be taken before nginx binds it (another test starting a
# server): then nginx exits, and it is started again on another port.
start_nginx() {
  local docroot=$1 work=$2 attempt
  mkdir -p "$work/logs" "$work/tmp"
  for attempt in 1 2 3 4 5; do
    NGINX_PORT=$(free_port)
    write_nginx_conf "$docroot" "$work" "$NGINX_PORT"
    nginx -c "$work/nginx.conf" -p "$work" -e "$work/logs/error.log" &
    NGINX_PID=$!
    if wait_for_nginx; then
      return 0
    fi
    stop_nginx
    echo "nginx did not start on port $NGINX_PORT (attempt $attempt)" >&2
  done
  echo "nginx did not start; see $work/logs/error.log" >&2
  return 1
}

# wait_for_nginx: true once the nginx of NGINX_PID listens on NGINX_PORT;
# false when it has died (the port was taken) or is still not listening
# after five seconds.
wait_for_nginx() {
  local i
  for i in $(seq 1 100); do
    kill -0 "$NGINX_PID" 2>/dev/null || return 1
    if listens_on "$NGINX_PID" "$NGINX_PORT"; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# listens_on PID PORT: true when process PID owns a socket listening on
# 127.0.0.1:PORT (read from /proc, so nothing else needs installing).
listens_on() {
  local pid=$1 port=$2 inode
  local wanted
  wanted=$(printf '0100007F:%04X' "$port")
  # Columns of /proc/net/tcp: sl local remote state ... inode (10th).
  for inode in $(awk -v a="$wanted" '$2 == a && $4 == "0A" { print $10 }' /proc/net/tcp); do
    if ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "socket:\[$inode\]"; then
      return 0
    fi
  done
  return 1
}

write_nginx_conf() {
  local docroot=$1 work=$2 port=$3
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  types { application/octet-stream bin; text/plain txt; }
  server {
    listen 127.0.0.1:$port;
    root $docroot;
  }
}
CONF
}

# serve_nginx DOCROOT WORKDIR: start_nginx for a program that is not a shell
# script (bench/run.py runs it with bash -c). Prints the port on one line of
# standard output, keeps nginx running until this shell gets SIGTERM, SIGINT
# or SIGHUP, then stops it and exits 0. Returns 1 when nginx cannot start or
# ends on its own. It sets traps: meant for a shell of its own.
serve_nginx() {
  # nginx inherits standard output: on standard error, it leaves the caller's
  # pipe with the port line alone.
  start_nginx "$1" "$2" >&2 || return 1
  trap 'stop_nginx; exit 0' TERM INT HUP
  echo "$NGINX_PORT"
  wait "$NGINX_PID"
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

# built_version BUILD_DIR: prints the program's version as the CMake build
# in BUILD_DIR has it: the project's version (project(... VERSION) in
# CMakeLists.txt), which configuring wrote into options/version.h there.
built_version() {
  local header=$1/generated/options/version.h version
  version=$(sed -n 's/^#define BRINDLEFETCH_VERSION "\(.*\)"$/\1/p' \
    "$header" 2>/dev/null)
  if [ -z "$version" ]; then
    echo "no version in $header: is $1 a configured build of this tree?" >&2
    return 1
  fi
  echo "$version"
}

# release_date SOURCE_DIR: exports SOURCE_DATE_EPOCH, the time every file a
# release build writes carries, so that the same sources packaged twice give
# the same bytes. Kept when it is set; otherwise the time of the last commit
# when SOURCE_DIR is a git checkout, and else (a tree without history, such
# as one git archive made) the date of debian/changelog's latest entry, the
# time the Debian package takes its own from. Fails when there is neither.
release_date() {
  local source=$1 top
  if [ -z "${SOURCE_DATE_EPOCH-}" ]; then
    # Only the checkout's own history: a tree unpacked inside another
    # checkout (a build directory) must not take that one's commit.
    top=$(git -C "$source" rev-parse --show-toplevel 2>/dev/null || true)
    if [ -n "$top" ] && [ "$(cd "$top" && pwd -P)" = "$(cd "$source" && pwd -P)" ]; then
      SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct 2>/dev/null || true)
    fi
  fi
  if [ -z "${SOURCE_DATE_EPOCH-}" ] && [ -f "$source/debian/changelog" ]; then
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$source/debian/changelog" \
      -STimestamp 2>/dev/null || true)
  fi
  if [ -z "${SOURCE_DATE_EPOCH-}" ]; then
    echo "no SOURCE_DATE_EPOCH, no commit and no debian/changelog date to take it from" >&2
    return 1
  fi
  export SOURCE_DATE_EPOCH
}
