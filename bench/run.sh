#!/usr/bin/env bash
# Download benchmark: brindlefetch against curl, wget and a minimal C client
# (streaming, and in memory as brindlefetch must work), all fetching
# random-byte files from a local nginx (sendfile on) over 127.0.0.1, and
# responses with a long header from a scripted server. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/run.sh [options]

  --sizes "LIST"     file sizes to serve, e.g. "1M 64M" (default
                     "1K 1M 64M 512M"; a number with an optional K, M or G
                     suffix, binary units)
  --no-header-cases  skip the two header cases (one 96 KiB header line;
                     20,000 short header lines; each with a 1 KiB body)
  --dir DIR          where the served and downloaded files go (default
                     /dev/shm where it exists, so that the disk's write-back
                     stays out of the figures; else $TMPDIR or /tmp); give a
                     directory on a disk to measure with the disk
  --runs N           timed runs per row, at least (default 5)
  --max-runs N       a quick row gets more runs, up to N, while they fit in
                     --row-time (default 30)
  --row-time S       seconds of timed runs aimed at for a quick row (default 10)
  --warmup N         warm-up runs per row (default 1)
  --row-budget S     seconds one row may take; a slow row gets fewer runs
                     (at least 2) and no warm-up to stay near it (default 60)
  --limit S          a single download slower than this is stopped and the
                     row reported as not measured (default 120)
  --bin PATH         brindlefetch binary (also: BRINDLEFETCH=PATH); it must exist
  --build-dir DIR    where to find or build brindlefetch when --bin is not given
                     (also: BRINDLEFETCH_BUILD_DIR; default build-release in the
                     repository); built with CMake (Release) when absent
  --no-brindlefetch  skip the brindlefetch rows
  --results FILE     where to write the table (default bench/results.md)
  --keep             keep the temporary directory (its path is printed)
  -h, --help         this text
EOF
}

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(cd "$bench_dir/.." && pwd)

sizes="1K 1M 64M 512M"
header_cases=1
work_dir=""
runs=5
max_runs=30
row_time=10
warmup=1
row_budget=60
limit=120
bin=${BRINDLEFETCH:-}
build_dir=${BRINDLEFETCH_BUILD_DIR:-$repo_dir/build-release}
use_brindlefetch=1
results=$bench_dir/results.md
keep=0

need_value() {
  if [[ $# -lt 2 || -z $2 ]]; then
    echo "run.sh: $1 needs a value" >&2
    exit 2
  fi
}
while [[ $# -gt 0 ]]; do
  case $1 in
    --sizes) need_value "$@"; sizes=$2; shift 2 ;;
    --sizes=*) sizes=${1#*=}; shift ;;
    --runs) need_value "$@"; runs=$2; shift 2 ;;
    --runs=*) runs=${1#*=}; shift ;;
    --max-runs) need_value "$@"; max_runs=$2; shift 2 ;;
    --max-runs=*) max_runs=${1#*=}; shift ;;
    --row-time) need_value "$@"; row_time=$2; shift 2 ;;
    --row-time=*) row_time=${1#*=}; shift ;;
    --warmup) need_value "$@"; warmup=$2; shift 2 ;;
    --warmup=*) warmup=${1#*=}; shift ;;
    --row-budget) need_value "$@"; row_budget=$2; shift 2 ;;
    --row-budget=*) row_budget=${1#*=}; shift ;;
    --limit) need_value "$@"; limit=$2; shift 2 ;;
    --limit=*) limit=${1#*=}; shift ;;
    --bin) need_value "$@"; bin=$2; shift 2 ;;
    --bin=*) bin=${1#*=}; shift ;;
    --build-dir) need_value "$@"; build_dir=$2; shift 2 ;;
    --build-dir=*) build_dir=${1#*=}; shift ;;
    --no-brindlefetch) use_brindlefetch=0; shift ;;
    --results) need_value "$@"; results=$2; shift 2 ;;
    --results=*) results=${1#*=}; shift ;;
    --keep) keep=1; shift ;;
    --no-header-cases) header_cases=0; shift ;;
    --dir) need_value "$@"; work_dir=$2; shift 2 ;;
    --dir=*) work_dir=${1#*=}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done

for pair in "runs:$runs" "max-runs:$max_runs" "row-time:$row_time" "row-budget:$row_budget" "limit:$limit"; do
  if [[ ! ${pair#*:} =~ ^[1-9][0-9]*$ ]]; then
    echo "run.sh: --${pair%%:*} must be a positive whole number" >&2
    exit 2
  fi
done
if [[ ! $warmup =~ ^[0-9]+$ ]]; then
  echo "run.sh: --warmup must be a whole number" >&2
  exit 2
fi
read -r -a size_list <<<"$sizes"
if [[ ${#size_list[@]} -eq 0 ]]; then
  echo "run.sh: --sizes is empty" >&2
  exit 2
fi
for s in "${size_list[@]}"; do
  if [[ ! $s =~ ^[1-9][0-9]*[KMG]?$ ]]; then
    echo "run.sh: size '$s' is not a number with an optional K, M or G" >&2
    exit 2
  fi
done

log() { printf '%s\n' "$*" >&2; }

# ---- tools ------------------------------------------------------------------
missing_packages=()
need_tool() {  # need_tool COMMAND PACKAGE
  if ! command -v "$1" >/dev/null 2>&1; then
    log "run.sh: '$1' not found"
    missing_packages+=("$2")
  fi
}
need_tool nginx nginx-light
need_tool hyperfine hyperfine
need_tool curl curl
need_tool wget wget
need_tool cc gcc
need_tool cmp diffutils
need_tool perl perl-base
need_tool timeout coreutils
need_tool awk gawk
if [[ ! -x /usr/bin/time ]]; then
  log "run.sh: '/usr/bin/time' not found"
  missing_packages+=(time)
fi
if [[ ${#missing_packages[@]} -gt 0 ]]; then
  log "run.sh: install what is missing with:"
  log "  sudo apt-get install ${missing_packages[*]}"
  exit 2
fi

# ---- brindlefetch -----------------------------------------------------------
brindlefetch_note=""
if [[ $use_brindlefetch -eq 1 ]]; then
  if [[ -n $bin ]]; then
    if [[ ! -x $bin ]]; then
      log "run.sh: brindlefetch binary '$bin' does not exist or is not executable"
      exit 2
    fi
  elif [[ -x $build_dir/brindlefetch ]]; then
    bin=$build_dir/brindlefetch
  elif [[ ! -f $repo_dir/CMakeLists.txt ]]; then
    brindlefetch_note="no CMakeLists.txt in the repository, nothing to build"
  elif ! command -v cmake >/dev/null 2>&1; then
    brindlefetch_note="cmake not found (sudo apt-get install cmake)"
  else
    log "run.sh: building brindlefetch (Release) in $build_dir"
    if cmake -S "$repo_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >&2 &&
      cmake --build "$build_dir" --target brindlefetch -j2 >&2; then
      if [[ -x $build_dir/brindlefetch ]]; then
        bin=$build_dir/brindlefetch
      else
        brindlefetch_note="the build made no $build_dir/brindlefetch"
      fi
    else
      brindlefetch_note="the CMake build failed"
    fi
  fi
  if [[ -n $brindlefetch_note ]]; then
    log ""
    log "run.sh: *** brindlefetch rows SKIPPED: $brindlefetch_note."
    log "run.sh: *** Give a binary with --bin PATH, or --no-brindlefetch to silence this."
    log ""
    use_brindlefetch=0
  fi
else
  brindlefetch_note="left out with --no-brindlefetch"
fi
if [[ $use_brindlefetch -eq 1 ]]; then
  bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
fi

# ---- temporary directory and nginx --------------------------------------------
if [[ -z $work_dir ]]; then
  if [[ -d /dev/shm && -w /dev/shm ]]; then
    work_dir=/dev/shm
  else
    work_dir=${TMPDIR:-/tmp}
  fi
fi
if [[ ! -d $work_dir || ! -w $work_dir ]]; then
  echo "run.sh: --dir $work_dir is not a writable directory" >&2
  exit 2
fi
tmp=$(mktemp -d "$work_dir/brindlefetch-bench.XXXXXX")
work_fs=$(df -PT "$tmp" 2>/dev/null | awk 'NR == 2 { print $2 }')
nginx_pid=""
child_pid=""
header_pids=()

# Runs a long command in the background and waits for it, so that a signal to
# this script is handled at once instead of after the command has ended.
run_child() {
  "$@" &
  child_pid=$!
  local status=0
  wait "$child_pid" || status=$?
  child_pid=""
  return "$status"
}

stop_nginx() {
  [[ -n $nginx_pid ]] || return 0
  if kill -0 "$nginx_pid" 2>/dev/null; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    local i
    for ((i = 0; i < 50; i++)); do
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$nginx_pid" 2>/dev/null; then
      local workers
      workers=$(pgrep -P "$nginx_pid" || true)
      kill -KILL "$nginx_pid" $workers 2>/dev/null || true
    fi
  fi
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}
stop_header_servers() {
  local p
  for p in "${header_pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  header_pids=()
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [[ -n $child_pid ]]; then
    kill -TERM "$child_pid" 2>/dev/null || true
    wait "$child_pid" 2>/dev/null || true
  fi
  stop_nginx
  stop_header_servers
  if [[ $keep -eq 1 ]]; then
    log "run.sh: temporary files kept in $tmp"
  else
    rm -rf "$tmp"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

mkdir -p "$tmp/www" "$tmp/out" "$tmp/nginx-temp" "$tmp/logs"

log "run.sh: building the minimal client"
cc -O2 -Wall -Wextra -o "$tmp/minimal_client" "$bench_dir/minimal_client.c"

log "run.sh: writing random files: ${size_list[*]}"
for s in "${size_list[@]}"; do
  [[ -f $tmp/www/$s ]] || head -c "$s" /dev/urandom >"$tmp/www/$s"
done

free_port() {
  perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0,
                                  Proto => "tcp", Listen => 1) or die "$!\n";
    print $s->sockport, "\n";'
}

write_nginx_conf() {  # write_nginx_conf PORT
  local user_line=""
  # A master started by root runs its workers as another user; keep the
  # invoking one so that the files in the private temporary directory stay
  # readable.
  if [[ $(id -u) -eq 0 ]]; then
    user_line="user $(id -un) $(id -gn);"
  fi
  cat >"$tmp/nginx.conf" <<EOF
$user_line
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events {
    worker_connections 64;
}
http {
    access_log off;
    sendfile on;
    default_type application/octet-stream;
    client_body_temp_path $tmp/nginx-temp/body;
    proxy_temp_path $tmp/nginx-temp/proxy;
    fastcgi_temp_path $tmp/nginx-temp/fastcgi;
    uwsgi_temp_path $tmp/nginx-temp/uwsgi;
    scgi_temp_path $tmp/nginx-temp/scgi;
    server {
        listen 127.0.0.1:$1;
        root $tmp/www;
    }
}
EOF
}

start_nginx() {
  local attempt i
  for ((attempt = 0; attempt < 5; attempt++)); do
    port=$(free_port)
    write_nginx_conf "$port"
    nginx -p "$tmp" -e "$tmp/logs/error.log" -c "$tmp/nginx.conf" \
      -g 'daemon off;' >>"$tmp/logs/nginx.out" 2>&1 &
    nginx_pid=$!
    for ((i = 0; i < 100; i++)); do
      if ! kill -0 "$nginx_pid" 2>/dev/null; then
        break
      fi
      if [[ $(curl -s -o /dev/null -w '%{http_code}' \
        "http://127.0.0.1:$port/${size_list[0]}" || true) == 200 ]]; then
        return 0
      fi
      sleep 0.05
    done
    stop_nginx
    log "run.sh: nginx did not come up on port $port (attempt $((attempt + 1)))"
  done
  log "run.sh: nginx would not start; its log:"
  cat "$tmp/logs/nginx.out" "$tmp/logs/error.log" >&2 2>/dev/null || true
  exit 1
}

port=""
start_nginx
log "run.sh: nginx $nginx_pid serving $tmp/www on 127.0.0.1:$port"

# What each item of the run is fetched from: the sizes from nginx, the header
# cases from bench/header_server.pl, each with a 1 KiB body.
items=("${size_list[@]}")
declare -A item_port item_path item_file
for s in "${size_list[@]}"; do
  item_port[$s]=$port item_path[$s]=/$s item_file[$s]=$tmp/www/$s
done
if [[ $header_cases -eq 1 ]]; then
  head -c 1024 /dev/urandom >"$tmp/header-case-body"
  for c in 96K-line 20000-lines; do
    rm -f "$tmp/$c.port"
    perl "$bench_dir/header_server.pl" "$c" "$tmp/header-case-body" \
      "$tmp/$c.port" 2>>"$tmp/logs/header_server.log" &
    header_pids+=($!)
    for ((i = 0; i < 100; i++)); do
      [[ -s $tmp/$c.port ]] && break
      sleep 0.05
    done
    if [[ ! -s $tmp/$c.port ]]; then
      log "run.sh: the header server for $c did not start"
      cat "$tmp/logs/header_server.log" >&2
      exit 1
    fi
    items+=("$c")
    item_port[$c]=$(cat "$tmp/$c.port") item_path[$c]=/x
    item_file[$c]=$tmp/header-case-body
  done
  log "run.sh: header cases served by bench/header_server.pl"
fi

# ---- rows ---------------------------------------------------------------------
# Each row: an id, the name shown in the table, how the output is made
# (file: the tool writes F itself; stdout: standard output goes to F), how it is
# checked (body: F equals the served file; text: F equals CR CR LF followed by
# the file with a CR before every LF), the id of its in-memory limit row (the
# in-memory client at the same receive size; empty for none) and the command,
# with @URL@, @PORT@, @PATH@ and @OUT@ filled in per item.
row_ids=() row_names=() row_modes=() row_checks=() row_limits=() row_cmds=()
add_row() {
  row_ids+=("$1") row_names+=("$2") row_modes+=("$3") row_checks+=("$4")
  row_limits+=("$5") row_cmds+=("$6")
}
# The rows run for the header cases; every row runs for the sizes.
header_case_rows=" curl minimal bf-1024 "
q() { printf '%q' "$1"; }
add_row curl 'curl -s -o F' file body '' 'curl -s -o @OUT@ @URL@'
add_row wget 'wget -q -O F' file body '' 'wget -q -O @OUT@ @URL@'
add_row minimal 'minimal C client, streaming (1 MiB buffer)' file body '' \
  "$(q "$tmp/minimal_client") @PORT@ @PATH@ @OUT@"
# The limit rows: what brindlefetch does (every receive into one store, the
# body written once the server has closed) at the least cost.
add_row mem-1024 'in-memory limit, 1 KiB receives gathered' file body '' \
  "$(q "$tmp/minimal_client") --memory=1024 @PORT@ @PATH@ @OUT@"
add_row mem-65536 'in-memory limit, 64 KiB receives gathered' file body '' \
  "$(q "$tmp/minimal_client") --memory=65536 @PORT@ @PATH@ @OUT@"
add_row mem-1048576 'in-memory limit, 1 MiB receives' file body '' \
  "$(q "$tmp/minimal_client") --memory=1048576 @PORT@ @PATH@ @OUT@"
if [[ $use_brindlefetch -eq 1 ]]; then
  base="$(q "$bin") --host=127.0.0.1 --port=@PORT@ --path=@PATH@"
  add_row bf-1024 'brindlefetch --f_body --buf=1024 (default)' file body \
    mem-1024 "$base --f_body --output=@OUT@"
  add_row bf-65536 'brindlefetch --f_body --buf=65536' file body mem-65536 \
    "$base --f_body --output=@OUT@ --buf=65536"
  add_row bf-1048576 'brindlefetch --f_body --buf=1048576' file body \
    mem-1048576 "$base --f_body --output=@OUT@ --buf=1048576"
  add_row bf-stdout 'brindlefetch --s_body > F' stdout text mem-1024 \
    "$base --s_body"
fi

expected_text() {  # expected_text ITEM: path of the expected --s_body output
  local out=$tmp/expected-$1.txt
  if [[ ! -f $out ]]; then
    perl -e '
      binmode STDIN; binmode STDOUT;
      $/ = \1048576;
      print "\r\r\n" or die "$!\n";
      while (my $block = <STDIN>) {
        $block =~ s/\n/\r\n/g;
        print $block or die "$!\n";
      }
      close STDOUT or die "$!\n";' <"${item_file[$1]}" >"$out"
  fi
  printf '%s\n' "$out"
}

check_output() {  # check_output CHECK ITEM FILE
  local expected=${item_file[$2]}
  if [[ $1 == text ]]; then
    expected=$(expected_text "$2")
  fi
  cmp -s "$expected" "$3"
}

# Results, keyed by "size|row id".
declare -A res_wall res_cpu res_rss res_runs res_status
failures=0

run_row() {  # run_row SIZE INDEX
  local size=$1 i=$2
  local id=${row_ids[$i]} name=${row_names[$i]} mode=${row_modes[$i]}
  local check=${row_checks[$i]}
  local key="$size|$id" out="$tmp/out/$size-$id"
  local url="http://127.0.0.1:${item_port[$size]}${item_path[$size]}"
  local cmd=${row_cmds[$i]}
  cmd=${cmd//@URL@/$(q "$url")}
  cmd=${cmd//@PORT@/${item_port[$size]}}
  cmd=${cmd//@PATH@/$(q "${item_path[$size]}")}
  cmd=${cmd//@OUT@/$(q "$out")}
  local -a argv
  eval "argv=($cmd)"

  log ""
  log "== $size: $name"
  # One run under /usr/bin/time -v: peak RSS, a first check of the output and
  # the duration that decides how many timed runs fit.
  local tlog=$tmp/logs/$size-$id.time status=0 start end
  rm -f "$out"
  start=$EPOCHREALTIME
  if [[ $mode == stdout ]]; then
    run_child timeout -k 5 "$limit" /usr/bin/time -v -o "$tlog" "${argv[@]}" \
      >"$out" || status=$?
  else
    run_child timeout -k 5 "$limit" /usr/bin/time -v -o "$tlog" "${argv[@]}" ||
      status=$?
  fi
  end=$EPOCHREALTIME
  if [[ $status -eq 124 || $status -eq 137 ]]; then
    res_status[$key]="stopped after ${limit} s"
    log "   stopped: slower than --limit $limit s"
    failures=$((failures + 1))
    rm -f "$out"
    return
  fi
  if [[ $status -ne 0 ]]; then
    res_status[$key]="failed (exit $status)"
    log "   FAILED: exit status $status"
    failures=$((failures + 1))
    rm -f "$out"
    return
  fi
  if ! check_output "$check" "$size" "$out"; then
    res_status[$key]="wrong output"
    log "   FAILED: output differs from the expected bytes (cmp)"
    failures=$((failures + 1))
    rm -f "$out"
    return
  fi
  local rss_kib
  rss_kib=$(awk -F': *' '/Maximum resident set size/ { print $2 }' "$tlog")
  res_rss[$key]=$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')

  # How many timed runs: more for a quick row, fewer for one that would
  # overrun the row budget.
  local n w
  read -r n w < <(awk -v t="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
    -v runs="$runs" -v max="$max_runs" -v aim="$row_time" -v warm="$warmup" \
    -v budget="$row_budget" 'BEGIN {
      if (t <= 0) t = 0.000001
      n = int(aim / t); if (n > max) n = max; if (n < runs) n = runs
      if (t * (n + warm) <= budget) { print n, warm; exit }
      n = int(budget / t); if (n < 2) n = 2; if (n > runs) n = runs
      print n, 0 }')
  res_runs[$key]=$n

  local csv=$tmp/logs/$size-$id.csv
  local -a hf=(hyperfine -N --style basic --runs "$n" --warmup "$w"
    --prepare "rm -f $(q "$out")" --export-csv "$csv" --command-name "$id")
  if [[ $mode == stdout ]]; then
    hf+=(--output "$out")
  fi
  if ! run_child "${hf[@]}" "$cmd" >"$tmp/logs/$size-$id.hyperfine" 2>&1; then
    res_status[$key]="failed in a timed run"
    log "   FAILED in a timed run:"
    tail -n 5 "$tmp/logs/$size-$id.hyperfine" >&2
    failures=$((failures + 1))
    rm -f "$out"
    return
  fi
  if ! check_output "$check" "$size" "$out"; then
    res_status[$key]="wrong output"
    log "   FAILED: output of the last timed run differs (cmp)"
    failures=$((failures + 1))
    rm -f "$out"
    return
  fi
  rm -f "$out"
  # command,mean,stddev,median,user,system,min,max
  res_wall[$key]=$(awk -F, 'NR == 2 { print $4 }' "$csv")
  res_cpu[$key]=$(awk -F, 'NR == 2 { print $5 + $6 }' "$csv")
  res_status[$key]=ok
  log "   median $(awk -v x="${res_wall[$key]}" 'BEGIN { printf "%.4f", x }') s," \
    "user+sys $(awk -v x="${res_cpu[$key]}" 'BEGIN { printf "%.4f", x }') s," \
    "peak RSS ${res_rss[$key]} MiB, $n runs, output checked"
}

bench_start=$EPOCHREALTIME
# Rows run for the item at hand.
row_applies() {  # row_applies ITEM INDEX
  [[ -n ${size_of_item[$1]:-} || $header_case_rows == *" ${row_ids[$2]} "* ]]
}
declare -A size_of_item
for s in "${size_list[@]}"; do size_of_item[$s]=1; done

for size in "${items[@]}"; do
  for i in "${!row_ids[@]}"; do
    if row_applies "$size" "$i"; then
      run_row "$size" "$i"
    fi
  done
  rm -f "$tmp/expected-$size.txt"
done
stop_nginx
stop_header_servers
bench_seconds=$(awk -v a="$bench_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')

# ---- results --------------------------------------------------------------------
ratio() {  # ratio VALUE REFERENCE
  awk -v x="$1" -v r="$2" 'BEGIN {
    if (x == "" || r == "" || r + 0 <= 0) print "n/a"; else printf "%.2f", x / r }'
}
fixed() { awk -v x="$1" 'BEGIN { printf "%.4f", x }'; }

first_line() { "$@" 2>&1 | head -n 1; }
cpu_model=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
if [[ $use_brindlefetch -eq 1 ]]; then
  case $bin in
    "$repo_dir"/*) bin_shown="\`${bin#"$repo_dir"/}\`" ;;
    *) bin_shown="binary from outside the repository" ;;
  esac
  revision=$(git -C "$repo_dir" rev-parse --short HEAD 2>/dev/null || echo "no commit")
  if [[ -n $(git -C "$repo_dir" status --porcelain -- src CMakeLists.txt 2>/dev/null) ]]; then
    revision="$revision, with uncommitted changes"
  fi
fi

{
  echo "# Download benchmark results"
  echo
  echo "Written by \`bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC') in ${bench_seconds} s."
  echo
  echo "- Machine: ${cpu_model:-unknown CPU}, $(nproc) cores, Linux $(uname -r)."
  echo "- Server: $(first_line nginx -v | sed 's/^nginx version: //') on 127.0.0.1, one worker, \`sendfile on\`; the header cases from \`bench/header_server.pl\`."
  echo "- Files (served and downloaded) in $work_dir (${work_fs:-unknown file system})."
  echo "- Tools: $(first_line curl --version | awk '{ print $1, $2 }'), $(first_line wget --version | awk '{ print $1, $2, $3 }'), $(first_line cc --version)."
  echo "- Timing: $(hyperfine --version) with \`-N\`, $warmup warm-up run(s), then $runs to $max_runs timed runs per row (runs column)."
  if [[ $use_brindlefetch -eq 1 ]]; then
    echo "- brindlefetch: $bin_shown; repository at $revision."
  else
    echo "- brindlefetch rows skipped: $brindlefetch_note."
  fi
  echo
  echo "| tool | size | median wall s | user+sys s | peak RSS MiB | wall ratio to curl | CPU ratio to curl | wall ratio to in-memory limit | runs |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  for size in "${items[@]}"; do
    ref_wall=${res_wall["$size|curl"]:-}
    ref_cpu=${res_cpu["$size|curl"]:-}
    for i in "${!row_ids[@]}"; do
      row_applies "$size" "$i" || continue
      key="$size|${row_ids[$i]}"
      name=${row_names[$i]}
      limit_ratio=""
      if [[ -n ${row_limits[$i]} && -n ${size_of_item[$size]:-} ]]; then
        limit_ratio=$(ratio "${res_wall[$key]:-}" "${res_wall["$size|${row_limits[$i]}"]:-}")
      fi
      if [[ ${res_status[$key]:-} == ok ]]; then
        printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$size" \
          "$(fixed "${res_wall[$key]}")" "$(fixed "${res_cpu[$key]}")" \
          "${res_rss[$key]}" "$(ratio "${res_wall[$key]}" "$ref_wall")" \
          "$(ratio "${res_cpu[$key]}" "$ref_cpu")" "$limit_ratio" "${res_runs[$key]}"
      else
        printf '| %s | %s | %s | | | | | | |\n' "$name" "$size" \
          "${res_status[$key]:-not run}"
      fi
    done
  done
  echo
  echo "Median wall time is hyperfine's median; user+sys is hyperfine's mean user"
  echo "plus mean system time over the timed runs. Peak RSS is from \`/usr/bin/time -v\`"
  echo "on one further run. Every output is compared with \`cmp\` (after that run and"
  echo "after the last timed run): the file rows against the served file, the"
  echo "\`--s_body\` row against CR CR LF followed by the file with a CR before every LF."
  echo "The in-memory limit of a brindlefetch row is the in-memory client at the"
  echo "same receive size (\`--s_body\`: 1 KiB). The header cases (96K-line,"
  echo "20000-lines) carry a 1 KiB body."
} >"$results.tmp"
mv "$results.tmp" "$results"

log ""
cat "$results" >&2
log ""
log "run.sh: table written to $results"
if [[ $failures -gt 0 ]]; then
  log "run.sh: $failures row(s) failed"
  exit 1
fi
