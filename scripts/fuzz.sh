#!/usr/bin/env bash
# Runs one libFuzzer target of the sanitizer build (the fuzz label of the
# tests):
#
#   scripts/fuzz.sh DIR TARGET
#
# for FUZZ_SECONDS (30) from the seeds in fuzz/corpus/TARGET. The corpus
# grows in DIR/corpus, the checkout stays as it is; a crash leaves its input
# in DIR/crashes and fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

[[ $# -eq 2 ]] || {
  echo "usage: $0 DIR TARGET" >&2
  exit 2
}
dir=$1
target=$2
work=$dir/corpus/$target
mkdir -p "$work" "$dir/crashes"
exec "$dir/$target" -max_total_time="${FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$dir/crashes/$target-" -print_final_stats=0 \
  "$work" "$root/fuzz/corpus/$target"
