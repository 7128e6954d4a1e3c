#!/usr/bin/env bash
# The clang build with AddressSanitizer and UBSan: it holds both the tests
# and the libFuzzer targets, so one build serves the sanitizers and fuzz
# labels of the tests (CMakeLists.txt runs these two commands).
#
#   scripts/fuzz.sh build DIR          brings the build in DIR up to date
#   scripts/fuzz.sh run DIR TARGET     runs one target of that build for
#                                      FUZZ_SECONDS (30) from the seeds in
#                                      fuzz/corpus; a crash leaves its input
#                                      in DIR/crashes and fails the run
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

[[ $# -ge 2 && ($1 == build || ($1 == run && $# -eq 3)) ]] || {
  echo "usage: $0 build DIR | run DIR TARGET" >&2
  exit 2
}
dir=$2

if [[ $1 == build ]]; then
  # libFuzzer's runtime comes with clang's runtime package of the same major
  # version: the two are installed, and used, as a pair.
  clang_version=14
  install_packages "clang-$clang_version" "libclang-rt-$clang_version-dev"
  # Optimised as the release is, so the sanitizers see the code that ships;
  # line tables (-g1) are all their reports need, and compile much faster.
  new_build_generator "$dir"
  CXX=clang++-$clang_version cmake "${GENERATOR_ARGS[@]}" -S "$root" -B "$dir" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DBRINDLEFETCH_SANITIZE=ON -DBRINDLEFETCH_FUZZ=ON -DBRINDLEFETCH_TESTS=ON \
    -DBRINDLEFETCH_WERROR=ON >/dev/null
  # The program, the unit tests, the whole-program cases and the fuzz
  # targets (not the plain-POSIX programs or the scripted server's own
  # program, which run elsewhere).
  exec cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target brindlefetch brindlefetch_tests \
    brindlefetch_program_tests parse_fuzzer line_reader_fuzzer format_fuzzer base64_fuzzer
fi

target=$3
work=$dir/corpus/$target
mkdir -p "$work" "$dir/crashes"
# The seeds are read, the corpus grows in the build: the checkout stays as
# it is.
exec "$dir/$target" -max_total_time="${FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$dir/crashes/$target-" -print_final_stats=0 \
  "$work" "$root/fuzz/corpus/$target"
