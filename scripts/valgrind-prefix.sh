#!/usr/bin/env bash
# Runs a program under valgrind as if it ran alone, so that the
# whole-program tests can use it as their command prefix
# (BRINDLEFETCH_PREFIX=scripts/valgrind-prefix.sh):
#
#   scripts/valgrind-prefix.sh PROGRAM [ARGS...]
#
# Standard input, output and error are the program's; its exit status is
# passed on (a death by a signal as the same signal). But when valgrind finds
# a memory error, a leaked or still reachable block, or a descriptor other
# than 0, 1 and 2 left open at exit, the status is 99 and standard error gets
# what was found and valgrind's whole report: a test that expects a clean run
# then fails and shows it.
set -uo pipefail
[[ $# -ge 1 ]] || {
  echo "usage: $0 PROGRAM [ARGS...]" >&2
  exit 2
}
readonly found_status=99

log=$(mktemp "${TMPDIR:-/tmp}/valgrind-prefix.XXXXXX") || exit 2
trap 'rm -f "$log"' EXIT

status=0
valgrind --leak-check=full --show-leak-kinds=all --track-fds=yes \
  --suppressions="$(dirname "${BASH_SOURCE[0]}")/valgrind.supp" \
  --errors-for-leak-kinds=all --error-exitcode=$found_status --log-file="$log" "$@" ||
  status=$?

# Every leak kind counts as an error, a block still reachable at exit too.
problems=()
grep -q 'ERROR SUMMARY: 0 errors' "$log" ||
  problems+=("memory errors, leaked or still reachable memory, or no report")
# Each open descriptor is listed as "Open <kind> N: ..." followed by where it
# was opened, or by "<inherited from parent>" for those the program was
# started with.
leaked=$(awk '
  /Open .*(descriptor|socket) [0-9]+:/ {
    match($0, /(descriptor|socket) [0-9]+:/)
    split(substr($0, RSTART, RLENGTH), w, /[ :]/)
    fd = w[2]; pending = 1; next
  }
  pending { if ($0 !~ /inherited from parent/ && fd > 2) printf "%s ", fd; pending = 0 }
' "$log")
[[ -n $leaked ]] && problems+=("descriptors left open at exit: $leaked")

if [[ ${#problems[@]} -ne 0 ]]; then
  {
    echo "valgrind-prefix: $*"
    printf '  %s\n' "${problems[@]}"
    sed 's/^/  | /' "$log"
  } >&2
  exit $found_status
fi
if [[ $status -gt 128 ]]; then
  # valgrind ends itself with the signal that ended the program.
  trap - EXIT
  rm -f "$log"
  signal=$((status - 128))
  kill -s "$signal" $$
fi
exit "$status"
