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
status=0
for target in parse_fuzzer line_reader_fuzzer format_fuzzer base64_fuzzer; do
  work=build-fuzz/corpus/$target
  mkdir -p "$work"
  echo "== $target for ${seconds}s"
  if ! build-fuzz/$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix=build-fuzz/crashes/$target- -print_final_stats=0 \
      "$work" "fuzz/corpus/$target" >build-fuzz/$target.log 2>&1; then
    tail -n 40 build-fuzz/$target.log
    status=1
  else
    tail -n 1 build-fuzz/$target.log
  fi
done
exit $status
