#!/usr/bin/env bash
# Builds brindlefetch and runs it.
#   scripts/run.sh                 demo: serves a file on 127.0.0.1 with a
#                                  local nginx and downloads it (no internet)
#   scripts/run.sh OPTIONS...      runs brindlefetch with these options
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
. scripts/nginx.sh

packages=(cmake g++ make)
[ $# -gt 0 ] || packages+=(python3 nginx)
install_packages "${packages[@]}" >&2
bash scripts/build-tree.sh build-release -DCMAKE_BUILD_TYPE=Release -DBRINDLEFETCH_TESTS=OFF >/dev/null
exe=$(pwd)/build-release/brindlefetch

if [ $# -gt 0 ]; then
  exec "$exe" "$@"
fi

work=$(mktemp -d)
trap 'stop_nginx; rm -rf "$work"' EXIT
mkdir -p "$work/www"
printf '%s\n' "Hello from brindlefetch's demo." \
  "This file was served by nginx on 127.0.0.1 and fetched over HTTP/1.1." >"$work/www/hello.txt"
head -c 1048576 /dev/urandom >"$work/www/random.bin"
chmod -R a+rX "$work"
start_nginx "$work/www" "$work/nginx"

echo "\$ brindlefetch --host=127.0.0.1 --port=$NGINX_PORT --path=/hello.txt --s_head --s_body"
"$exe" --host=127.0.0.1 --port="$NGINX_PORT" --path=/hello.txt --s_head --s_body
echo
echo "\$ brindlefetch --host=127.0.0.1 --port=$NGINX_PORT --path=/random.bin --f_body --output=random.bin"
"$exe" --host=127.0.0.1 --port="$NGINX_PORT" --path=/random.bin --f_body --output="$work/random.bin" >/dev/null
if cmp -s "$work/random.bin" "$work/www/random.bin"; then
  echo "random.bin: 1048576 bytes, identical to the served file"
else
  echo "random.bin differs from the served file" >&2
  exit 1
fi
