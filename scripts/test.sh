#!/usr/bin/env bash
# The test command: installs what the tests need, then runs the named stages
# (all of them by default) and prints a table of their times at the end.
#
#   scripts/test.sh [--serial] [STAGE...]
#
#   build       the Linux build (gcc, warnings as errors): program and tests
#   unit        its unit tests and the whole-program cases (ctest)
#   portable    the program and unit tests with the POSIX layer's plain
#               ways (no Linux-only calls; the build stage makes them): the
#               unit tests and every whole-program case
#   valgrind    the whole-program cases worth it, under valgrind: errors,
#               leaks and descriptors left open fail them
#   sanitizers  the clang build with AddressSanitizer and UBSan (which also
#               holds the fuzz targets): unit tests and whole-program cases
#   fuzz        each libFuzzer target for 30 s, one per core
#   windows     both Windows cross builds; the 64-bit unit tests and every
#               whole-program case against the 64-bit .exe under wine64
#   wine32      the 32-bit unit tests, and every whole-program case but
#               the hundred-download soak against the 32-bit .exe, under
#               32-bit Wine (through qemu)
#   release     hardening, the Debian package, the Windows zips
#
# The stages run in two lanes side by side, each lane its own stages in the
# order above: the Linux lane (build to fuzz) and the Windows lane (windows,
# wine32, release). Much of the Windows lane waits (Wine's starts, the
# scripted servers' pauses, packaging), and the other lane's compiling fills
# that time. The Linux build is made once, by the first stage that needs
# it; a stage of the Windows lane that needs it waits for it. The fuzz
# targets run for a time on the clock: while the other lane still runs,
# one at a time, then one per core.
# --serial runs every stage in one lane, one after another (each stage's
# time then is its own). A stage's output is shown whole when it ends.
#
# A stage builds what it needs that is not built yet, so any one of them
# runs on its own. nginx on 127.0.0.1 serves the whole-download cases.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib.sh
. scripts/windows-test.sh

linux_lane=(build unit portable valgrind sanitizers fuzz)
windows_lane=(windows wine32 release)
all_stages=("${linux_lane[@]}" "${windows_lane[@]}")
serial=0
if [[ ${1-} == --serial ]]; then
  serial=1
  shift
fi
for stage in "$@"; do
  [[ " ${all_stages[*]} " == *" $stage "* ]] || {
    echo "unknown stage $stage; the stages: ${all_stages[*]}" >&2
    exit 2
  }
done
requested=("$@")
[[ ${#requested[@]} -eq 0 ]] && requested=("${all_stages[@]}")
# chosen STAGE...: those of STAGE... that were asked for, in CHOSEN.
chosen() {
  CHOSEN=()
  local stage
  for stage in "$@"; do
    [[ " ${requested[*]} " == *" $stage "* ]] && CHOSEN+=("$stage")
  done
  return 0
}
chosen "${linux_lane[@]}"
first_lane=("${CHOSEN[@]}")
chosen "${windows_lane[@]}"
second_lane=("${CHOSEN[@]}")
if [[ $serial -eq 1 ]]; then
  first_lane+=("${second_lane[@]}")
  second_lane=()
fi
stages=("${first_lane[@]}" "${second_lane[@]}")

# Every package any stage needs, at once, before anything runs.
# shellcheck disable=SC2086  # lists of package names
install_packages cmake g++ make ninja-build libgtest-dev googletest python3 nginx valgrind \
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
lane_pids=()
cleanup() {
  local pid
  for pid in "${lane_pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

# The files of the whole-download cases, served by nginx on 127.0.0.1.
serve_download_files "$work"

# The Linux build, made once in a run, by the lane named in linux_builder:
# the first lane when one of its stages needs the build, else the second.
# A stage of the other lane waits until the builder has written the build's
# exit status to $work/linux-build.status (or has ended without it).
linux_builder=
for stage in "${first_lane[@]}" "${second_lane[@]}"; do
  case $stage in
    sanitizers | fuzz) ;;
    *)
      linux_builder=second
      [[ " ${first_lane[*]} " == *" $stage "* ]] && linux_builder=first
      break
      ;;
  esac
done
build_linux() {
  local done=$work/linux-build.status status=0
  if [[ $lane != "$linux_builder" ]]; then
    while [[ ! -f $done ]]; do
      kill -0 "${lane_pids[0]}" 2>/dev/null || {
        echo "the Linux build did not finish (its lane ended)" >&2
        return 1
      }
      sleep 1
    done
  elif [[ ! -f $done ]]; then
    new_build_generator build
    {
      cmake "${GENERATOR_ARGS[@]}" -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DBRINDLEFETCH_TESTS=ON -DBRINDLEFETCH_WERROR=ON >/dev/null &&
        cmake --build build -j "$jobs"
    } || status=$?
    echo "$status" >"$done.new" && mv "$done.new" "$done"
  fi
  status=$(cat "$done")
  [[ $status -eq 0 ]] || echo "the Linux build failed (status $status)" >&2
  return "$status"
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
  build_linux >/dev/null
  bash scripts/windows-test.sh cases build-windows win64 "$root/build/brindlefetch_program_tests"
}

# cases_exist FILTER: fails, naming it, when a name or pattern before the
# "-" of the gtest FILTER matches none of the whole-program cases: a list
# of cases must not lose one to a rename, or name one never written, and
# still pass.
cases_exist() {
  local patterns pattern status=0
  IFS=: read -r -a patterns <<<"${1%%-*}"
  for pattern in "${patterns[@]}"; do
    "$root/build/brindlefetch_program_tests" --gtest_list_tests \
      --gtest_filter="$pattern" | grep -q '^  ' || {
      echo "no whole-program case matches $pattern" >&2
      status=1
    }
  done
  return $status
}

# The unit tests (32-bit sizes and address space), and every whole-program
# case, as against the 64-bit program, but the soak: its hundred downloads
# are a hundred 32-bit starts, 50 s under qemu, for what the 64-bit
# program's soak already shows.
stage_wine32() {
  build_linux >/dev/null
  [[ -f build-windows/win32/brindlefetch_tests.exe ]] || windows_builds
  bash scripts/windows-test.sh unit build-windows win32 || return
  # Three shards: a start waits on qemu's translation as much as it computes.
  CASE_SHARDS=3 BRINDLEFETCH_TIMEOUT_SCALE=3 \
    bash scripts/windows-test.sh cases build-windows win32 \
    "$root/build/brindlefetch_program_tests" --gtest_filter=-SoakNginx.HundredDownloadsInARow
}

stage_sanitizers() {
  bash scripts/fuzz.sh --build
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j "$jobs" --timeout 900
}

# Each target runs for a time on the clock: while the other lane runs, one
# target at a time, so that each still has a processor of its own.
stage_fuzz() {
  local other=second
  [[ $lane == second ]] && other=first
  if [[ ${#second_lane[@]} -gt 0 ]]; then
    FUZZ_SHARED_UNTIL=$work/lane.$other.done bash scripts/fuzz.sh
  else
    bash scripts/fuzz.sh
  fi
}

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
  cases_exist "$valgrind_cases"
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
# times, second line; a lane, being a subshell, starts from nothing).
# Daemons (nginx, wineserver) are not counted.
children_cpu() {
  local file=$work/times.$BASHPID
  times >"$file"
  CHILDREN_CPU=$(sed -n 2p "$file" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
    printf "%d\n", t }')
}

# run_stage STAGE: stage_STAGE in a subshell of its own with -e in force (a
# failing step ends the stage; the stages after it still run), its output
# in a log shown whole when it ends (the other lane's stages print too),
# and its start, clock and processor seconds and result in
# $work/result.STAGE.
run_stage() {
  local stage=$1
  local start=$SECONDS status result log=$work/$stage.log start_cpu
  say "== $stage: started (at ${start}s)"
  children_cpu
  start_cpu=$CHILDREN_CPU
  set +e
  (
    set -e
    "stage_$stage"
  ) </dev/null >"$log" 2>&1
  status=$?
  set -e
  children_cpu
  local took=$((SECONDS - start)) cpu=$((CHILDREN_CPU - start_cpu))
  result=passed
  [[ $status -eq 0 ]] || result="FAILED ($status)"
  echo "$start $took $cpu $result" >"$work/result.$stage"
  say "== $stage" "$log" "== $stage: $result in ${took}s (processor: ${cpu}s)"
}

# say LINE [FILE LINE]: a line, or a line, a file and a line, printed
# together: the two lanes take turns (flock).
say() {
  (
    flock 9
    echo "$1"
    [[ $# -eq 1 ]] || {
      cat "$2"
      echo "$3"
    }
  ) 9>"$work/print.lock"
}

# run_lane NAME STAGE...: the stages one after another (in the background: a
# subshell); $work/lane.NAME.done once the lane has ended, however it ends.
run_lane() {
  lane=$1
  shift
  trap ': >"$work/lane.$lane.done"' EXIT
  local stage
  for stage in "$@"; do
    run_stage "$stage"
  done
}

# Each lane in a process group of its own (set -m), which cleanup ends as a
# whole when the run is cut short.
set -m
run_lane first "${first_lane[@]}" &
lane_pids+=($!)
if [[ ${#second_lane[@]} -gt 0 ]]; then
  run_lane second "${second_lane[@]}" &
  lane_pids+=($!)
fi
set +m
failed=0
for pid in "${lane_pids[@]}"; do
  wait "$pid" || failed=1
done
lane_pids=()

echo "== summary"
# Each stage's start and length on the clock, and its processor time (2
# cores: up to twice the clock's), in seconds.
printf '%-12s %6s %6s %6s  %s\n' stage start clock cpu result
for stage in "${stages[@]}"; do
  if [[ -f $work/result.$stage ]]; then
    read -r start took cpu result <"$work/result.$stage"
  else
    start=- took=- cpu=- result="did not run"
  fi
  [[ $result == passed ]] || failed=1
  printf '%-12s %6s %6s %6s  %s\n' "$stage" "$start" "$took" "$cpu" "$result"
done
children_cpu
printf '%-12s %6s %6d %6d\n' total "" "$SECONDS" "$CHILDREN_CPU"
exit $failed
