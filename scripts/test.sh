#!/usr/bin/env bash
# The test command: installs what the tests need, then runs the named stages
# in order (all of them by default), printing each stage's time at its end
# and a table of them all at the end.
#
#   scripts/test.sh [STAGE...]
#
#   build       the Linux build (gcc, warnings as errors): program and tests
#   unit        its unit tests and the whole-program cases (ctest)
#   portable    the program and unit tests with the POSIX layer's plain
#               ways (no Linux-only calls; the build stage makes them): the
#               unit tests and every whole-program case
#   windows     both Windows cross builds; the 64-bit unit tests and every
#               whole-program case against the 64-bit .exe under wine64
#   wine32      the whole-program cases worth a qemu start each against the
#               32-bit .exe under 32-bit Wine
#   sanitizers  the clang build with AddressSanitizer and UBSan (which also
#               holds the fuzz targets): unit tests and whole-program cases
#   fuzz        each libFuzzer target for 30 s, two at once
#   valgrind    the whole-program cases worth it, under valgrind: errors,
#               leaks and descriptors left open fail them
#   release     hardening, the Debian package, the Windows zips
#
# A stage builds what it needs that is not built yet, so any one of them
# runs on its own. nginx on 127.0.0.1 serves the whole-download cases.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib.sh
. scripts/windows-test.sh

all_stages=(build unit portable windows wine32 sanitizers fuzz valgrind release)
stages=("$@")
[[ ${#stages[@]} -eq 0 ]] && stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  [[ " ${all_stages[*]} " == *" $stage "* ]] || {
    echo "unknown stage $stage; the stages: ${all_stages[*]}" >&2
    exit 2
  }
done

# Every package any stage needs, at once, before anything runs.
# shellcheck disable=SC2086  # lists of package names
install_packages cmake g++ make libgtest-dev googletest python3 nginx valgrind \
  clang-14 libclang-rt-14-dev $WINDOWS_TEST_PACKAGES \
  debhelper devscripts dpkg-dev lintian man-db mandoc zip unzip binutils
# 32-bit Windows programs run through qemu: kernel state that a restart
# clears, so it is put back (as root) every time; it fails loudly where it
# cannot work.
if [[ " ${stages[*]} " == *" wine32 "* ]]; then
  bash scripts/setup-wine32.sh
fi

# A Wine prefix made fresh for this run by the first stage that needs one.
if [[ -d build-windows/wine/prefix ]]; then
  WINEPREFIX=$root/build-windows/wine/prefix wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf build-windows/wine
fi

jobs=2
work=$(mktemp -d)
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

# The files of the whole-download cases, served by nginx on 127.0.0.1.
serve_download_files "$work"

build_linux() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEFETCH_TESTS=ON \
    -DBRINDLEFETCH_WERROR=ON >/dev/null
  cmake --build build -j "$jobs"
}

windows_builds() {
  bash scripts/windows-test.sh build build-windows
}

stage_build() { build_linux; }

stage_unit() {
  build_linux >/dev/null
  # A build that lost its tests must not pass: no test found is an error.
  ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" --timeout 600
}

stage_portable() {
  build_linux >/dev/null
  bash scripts/portable-test.sh build
}

stage_windows() {
  build_linux >/dev/null
  # The Wine prefix is made (some 15 s, mostly waiting) while the programs
  # compile.
  bash scripts/windows-test.sh prefix build-windows </dev/null >"$work/wine-prefix.log" 2>&1 &
  local prefix=$!
  windows_builds || {
    wait "$prefix" || true
    return 1
  }
  wait "$prefix" || {
    cat "$work/wine-prefix.log" >&2
    return 1
  }
  bash scripts/windows-test.sh unit build-windows
  bash scripts/windows-test.sh cases build-windows win64 "$root/build/brindlefetch_program_tests"
}

# The 32-bit program costs 4 to 5 s a start (qemu): the cases that the
# earlier shell checks ran (help, unreachable, unknown and empty host, nginx
# downloads, the dropped byte and bare LF header, the request, a reset in
# the body; blanked credentials cannot be read back from a 32-bit program
# under Wine), those of the body store and its limits, and a large body.
wine32_cases="HelpScreen.SameBytesOnEveryKindOfOutput"
wine32_cases+=":ProgramConnect.UnreachableLeavesAnExistingFileAlone"
wine32_cases+=":ProgramConnect.UnknownHostMakesNoFile"
wine32_cases+=":NginxDownload.BodiesArriveByteForByte"
wine32_cases+=":ProgramRouting.ByteDroppedAfterTheEmptyLine"
wine32_cases+=":ProgramRequest.BytesOnTheWire"
wine32_cases+=":HostileServer.ResetAfterTheHeaderLeavesNoBody"
wine32_cases+=":HostileServer.RandomBodyOf32Mebibytes"
wine32_cases+=":CommandLineCredentials.*"
wine32_cases+=":StoreLimits*"

stage_wine32() {
  build_linux >/dev/null
  [[ -f build-windows/win32/brindlefetch.exe ]] || windows_builds
  # Three shards: a start waits on qemu's translation as much as it computes
  # (two shards took 79 s, three 70 s, four 68 s).
  CASE_SHARDS=3 BRINDLEFETCH_TIMEOUT_SCALE=3 bash scripts/windows-test.sh cases build-windows win32 \
    "$root/build/brindlefetch_program_tests" --gtest_filter="$wine32_cases"
}

stage_sanitizers() {
  bash scripts/fuzz.sh --build
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j "$jobs" --timeout 900
}

stage_fuzz() { bash scripts/fuzz.sh; }

# Under valgrind a start costs a second or more: the cases that the earlier
# leak check ran (help, a whole download to standard output and a file, a
# reset in the body) and those where memory and descriptors are at stake on
# a path of their own: early ends, failed writes and opens, unreachable and
# unknown hosts, a large body, the body store and its limits.
valgrind_cases="HelpScreen.SameBytesOnEveryKindOfOutput:ProgramRouting.LargeBodyWhole"
valgrind_cases+=":HostileServer.ResetAfterTheHeaderLeavesNoBody"
valgrind_cases+=":HostileServer.RandomBodyOf32Mebibytes:HostileLocal.*"
valgrind_cases+=":ProgramEarlyEnd.OutputsAndFile:ProgramStdout.*"
valgrind_cases+=":ProgramConnect.UnreachableLeavesAnExistingFileAlone"
valgrind_cases+=":ProgramConnect.UnknownHostMakesNoFile:StoreLimits*"

stage_valgrind() {
  build_linux >/dev/null
  (mkdir -p build/valgrind-cases && cd build/valgrind-cases &&
    BRINDLEFETCH_PREFIX="$root/scripts/valgrind-prefix.sh" BRINDLEFETCH_TIMEOUT_SCALE=4 \
      run_sharded "$root/build/valgrind-cases.log" "$root/build/brindlefetch_program_tests" \
      --gtest_brief=1 --gtest_filter="$valgrind_cases")
}

stage_release() {
  build_linux >/dev/null
  [[ -f build-windows/win32/brindlefetch.exe ]] || windows_builds
  # The Windows zips take their programs from the Windows stage's builds.
  BRINDLEFETCH_WINDOWS_BUILDS=$root/build-windows bash scripts/release-test.sh build
}

# children_cpu: CHILDREN_CPU, the processor time, user and system, in whole
# seconds, of every process this shell started and saw end so far (bash's
# times, second line; run here, not in a subshell, which would start from
# nothing). Daemons (nginx, wineserver) are not counted.
children_cpu() {
  times >"$work/times"
  CHILDREN_CPU=$(sed -n 2p "$work/times" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
    printf "%d\n", t }')
}

declare -A took
declare -A cpu
declare -A result
failed=0
for stage in "${stages[@]}"; do
  echo "== $stage"
  start=$SECONDS
  children_cpu
  start_cpu=$CHILDREN_CPU
  # In a subshell of its own with -e in force: a failing step ends the
  # stage, and the stages after it still run.
  set +e
  (
    set -e
    "stage_$stage"
  )
  status=$?
  set -e
  took[$stage]=$((SECONDS - start))
  children_cpu
  cpu[$stage]=$((CHILDREN_CPU - start_cpu))
  if [[ $status -eq 0 ]]; then
    result[$stage]=passed
  else
    result[$stage]="FAILED ($status)"
    failed=1
  fi
  echo "== $stage: ${result[$stage]} in ${took[$stage]}s (processor: ${cpu[$stage]}s)"
done

echo "== summary"
# Seconds of the clock, and of processor time (2 cores: up to twice the
# clock's).
printf '%-12s %6s %6s  %s\n' stage clock cpu result
for stage in "${stages[@]}"; do
  printf '%-12s %6d %6d  %s\n' "$stage" "${took[$stage]}" "${cpu[$stage]}" "${result[$stage]}"
done
children_cpu
printf '%-12s %6d %6d\n' total "$SECONDS" "$CHILDREN_CPU"
exit $failed
