#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 30) from the seeds in fuzz/corpus. A crash leaves its
# input in build-fuzz/crashes and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
# libFuzzer's runtime comes with clang's runtime package of the same major
# version: the two are installed, and used, as a pair.
clang_version=14
install_packages "clang-$clang_version" "libclang-rt-$clang_version-dev"

seconds=${FUZZ_SECONDS:-30}
CXX=clang++-$clang_version cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRINDLEFETCH_FUZZ=ON -DBRINDLEFETCH_TESTS=OFF >/dev/null
cmake --build build-fuzz -j 2
mkdir -p build-fuzz/crashes

# fuzz TARGET: runs one target for its time; its log goes to
# build-fuzz/TARGET.log.
fuzz() {
  local target=$1 work=build-fuzz/corpus/$1
  mkdir -p "$work"
  build-fuzz/$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build-fuzz/crashes/$target- -print_final_stats=0 \
    "$work" "fuzz/corpus/$target" >build-fuzz/$target.log 2>&1
}

# As many targets at once as there are cores (each runs on one), so every
# target still gets its full time.
cores=$(nproc 2>/dev/null || echo 1)
targets=(parse_fuzzer line_reader_fuzzer format_fuzzer base64_fuzzer)
status=0
for ((first = 0; first < ${#targets[@]}; first += cores)); do
  batch=("${targets[@]:first:cores}")
  pids=()
  for target in "${batch[@]}"; do
    echo "== $target for ${seconds}s"
    fuzz "$target" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    target=${batch[$i]}
    if wait "${pids[$i]}"; then
      echo "$target: $(tail -n 1 "build-fuzz/$target.log")"
    else
      echo "$target failed:"
      tail -n 40 "build-fuzz/$target.log"
      status=1
    fi
  done
done
exit $status
