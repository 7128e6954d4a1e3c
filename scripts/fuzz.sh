#!/usr/bin/env bash
# The clang build with AddressSanitizer and UBSan (build-sanitize): it holds
# both the tests and the libFuzzer targets, so one build serves the test
# command's sanitizer and fuzzing stages.
#   scripts/fuzz.sh --build    brings build-sanitize up to date, nothing more
#   scripts/fuzz.sh            also runs each target for a bounded time
#                              (FUZZ_SECONDS, default 30) from the seeds in
#                              fuzz/corpus; a crash leaves its input in
#                              build-sanitize/crashes and fails the run
# FUZZ_SHARED_UNTIL=FILE: other work shares the machine until FILE exists;
# until then one target runs at a time, then one on each core.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
# libFuzzer's runtime comes with clang's runtime package of the same major
# version: the two are installed, and used, as a pair.
clang_version=14
install_packages "clang-$clang_version" "libclang-rt-$clang_version-dev"

seconds=${FUZZ_SECONDS:-30}
# Optimised as the release is, so the sanitizers see the code that ships;
# line tables (-g1) are all their reports need, and compile much faster.
new_build_generator build-sanitize
CXX=clang++-$clang_version cmake "${GENERATOR_ARGS[@]}" -S . -B build-sanitize \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DBRINDLEFETCH_SANITIZE=ON -DBRINDLEFETCH_FUZZ=ON -DBRINDLEFETCH_TESTS=ON \
  -DBRINDLEFETCH_WERROR=ON >/dev/null
# What the sanitizer and fuzzing stages run: the program, the unit tests,
# the whole-program cases and the fuzz targets (not the plain-POSIX
# programs or the scripted server's own program, which run elsewhere).
targets=(parse_fuzzer line_reader_fuzzer format_fuzzer base64_fuzzer)
build_targets=(brindlefetch brindlefetch_tests brindlefetch_program_tests "${targets[@]}")
cmake --build build-sanitize -j 2 --target "${build_targets[@]}"
[[ ${1-} == --build ]] && exit 0
mkdir -p build-sanitize/crashes

# fuzz TARGET: runs one target for its time; its log goes to
# build-sanitize/TARGET.log.
fuzz() {
  local target=$1 work=build-sanitize/corpus/$1
  mkdir -p "$work"
  build-sanitize/$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build-sanitize/crashes/$target- -print_final_stats=0 \
    "$work" "fuzz/corpus/$target" >build-sanitize/$target.log 2>&1
}

# One target on each core (each runs on one), so that every target gets
# its whole time on a processor; while other work shares the machine, one
# target at a time.
cores=$(nproc 2>/dev/null || echo 1)
shared_until=${FUZZ_SHARED_UNTIL-}
allowed() {
  if [[ -n $shared_until && ! -e $shared_until && $cores -gt 1 ]]; then
    echo $((cores - 1))
  else
    echo "$cores"
  fi
}

# finish PID: waits for the target run by PID and reports it.
declare -A running=()
status=0
finish() {
  local pid=$1 target=${running[$1]}
  unset "running[$pid]"
  if wait "$pid"; then
    echo "$target: $(tail -n 1 "build-sanitize/$target.log")"
  else
    echo "$target failed:"
    tail -n 40 "build-sanitize/$target.log"
    status=1
  fi
}

for target in "${targets[@]}"; do
  # Polled: a place frees when a target ends, and when the other work does.
  while ((${#running[@]} >= $(allowed))); do
    for pid in "${!running[@]}"; do
      kill -0 "$pid" 2>/dev/null || finish "$pid"
    done
    ((${#running[@]} >= $(allowed))) && sleep 0.2
  done
  echo "== $target for ${seconds}s (at ${SECONDS}s)"
  fuzz "$target" &
  running[$!]=$target
done
for pid in "${!running[@]}"; do
  finish "$pid"
done
exit $status
