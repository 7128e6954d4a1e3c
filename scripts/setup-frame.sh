# shellcheck shell=bash
# What the machine set-ups share (setup-wine32.sh, setup-qemu-user.sh): root,
# safe to run again, `--check` to ask whether it is in place. Source it; it
# defines functions only. Reports name the script that sourced it.

# fail TEXT...: ends the set-up with TEXT.
fail() {
  echo "$(basename "$0" .sh): $*" >&2
  exit 1
}

# setup_start WHY_ROOT [--check]: with --check, says whether all_in_place
# (the set-up's own test) holds and exits 0 or 1. Otherwise exits 0 when it
# already holds, and returns, as root, for the set-up's steps when it does
# not; WHY_ROOT says what needs root.
setup_start() {
  local name why=$1
  name=$(basename "$0" .sh)
  shift
  if [[ ${1-} == --check ]]; then
    if all_in_place; then
      echo "$name: in place"
      exit 0
    fi
    echo "$name: not in place (run scripts/$name.sh as root)" >&2
    exit 1
  elif [[ $# -ne 0 ]]; then
    echo "usage: $0 [--check]" >&2
    exit 2
  fi
  if all_in_place; then
    echo "$name: already in place"
    exit 0
  fi
  [[ $(id -u) -eq 0 ]] || fail "must run as root: $why"
}
