#!/usr/bin/env bash
# Sets this machine up for the lanes of the test matrix (cmake/lanes.txt),
# all of them or those named:
#   1. their Debian packages, and the dpkg architectures they name;
#   2. binfmt_misc mounted, and their entries registered from their
#      definitions (Debian's format: scripts/binfmt/NAME, else the one
#      qemu-user-static installs in /usr/share/binfmts), each with the flags
#      it asks for (P keeps the program's own name; F opens the interpreter
#      once, at registration, so that it also serves programs started in
#      another mount namespace or root); another entry for the same programs
#      removed;
#   3. last, their packages of another architecture (wine32:i386,
#      libc6:arm64), whose install scripts already run such programs.
#
#   scripts/setup.sh [LANE...]           (as root)
#   scripts/setup.sh --check [LANE...]   only says whether it is all in place
#
# Safe to run again at any time: the entries are kernel state that a restart
# clears, and are put back. Where it cannot work (not root, no binfmt_misc)
# it fails saying why: it never leaves a lane untested in silence.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/packages.sh
. "$root/scripts/packages.sh"
# shellcheck source=scripts/lanes.sh
. "$root/scripts/lanes.sh"
readonly binfmt=/proc/sys/fs/binfmt_misc

fail() {
  echo "setup: $*" >&2
  exit 1
}

check=0
if [[ ${1-} == --check ]]; then
  check=1
  shift
fi
lanes=("$@")
[[ $# -gt 0 ]] || mapfile -t lanes < <(lanes_with)
for lane in "${lanes[@]}"; do
  grep -qx -- "$lane" <<<"$(lanes_with)" || fail "no lane $lane in cmake/lanes.txt"
done

# fields FIELD: the words of that field in the lanes' rows, each once.
fields() {
  local lane
  for lane in "${lanes[@]}"; do lane_field "$lane" "$1"; done | sort -u
}
mapfile -t packages < <(fields packages | grep -v :)
mapfile -t foreign < <(fields packages | grep :)
mapfile -t architectures < <(fields arch)
mapfile -t entries < <(fields binfmt)

# field ENTRY NAME: a field of the entry's definition.
field() {
  local file=$root/scripts/binfmt/$1
  [[ -r $file ]] || file=/usr/share/binfmts/$1
  sed -n "s/^$2 //p" "$file" 2>/dev/null
}

# flags ENTRY: P keeps the program's own name, F opens the interpreter at
# registration (no entry here asks for credentials).
flags() {
  [[ $(field "$1" preserve) != yes ]] || echo -n P
  [[ $(field "$1" fix_binary) != yes ]] || echo -n F
}

# hex ENTRY NAME: the magic or mask as binfmt_misc shows them.
hex() {
  field "$1" "$2" | sed 's/\\x//g; y/ABCDEF/abcdef/'
}

# own_interpreter ENTRY: the copy in this tree that an entry of this tree's
# interpreter is installed from.
own_interpreter() {
  local interpreter
  interpreter=$(field "$1" interpreter)
  echo "$root/scripts/binfmt/${interpreter##*/}"
}

# entry_in_place ENTRY: registered, enabled and exactly as its definition
# says, alone for its programs; its interpreter, when this tree has one, the
# same as this tree's.
entry_in_place() {
  local interpreter own
  interpreter=$(field "$1" interpreter)
  own=$(own_interpreter "$1")
  [[ ! -f $own ]] || cmp -s "$own" "$interpreter" || return 1
  [[ -n $interpreter && -x $interpreter && -z $(other_entries "$1") ]] &&
    [[ $(cat "$binfmt/$1" 2>/dev/null) == "enabled
interpreter $interpreter
flags: $(flags "$1")
offset $(field "$1" offset)
magic $(hex "$1" magic)
mask $(hex "$1" mask)" ]]
}

# other_entries ENTRY: entries besides it that match the same programs (one
# made by hand, or by another tool): the newest registered is tried first.
other_entries() {
  local file
  for file in "$binfmt"/*; do
    [[ ${file##*/} == @(register|status|$1) ]] && continue
    grep -qx "magic $(hex "$1" magic)" "$file" 2>/dev/null && echo "${file##*/}"
  done
  return 0
}

# in_place: all of it is there; else missing says what is not.
in_place() {
  missing=
  for missing in "${packages[@]}" "${foreign[@]}"; do
    package_installed "$missing" || return 1
  done
  for missing in "${architectures[@]}"; do
    grep -qx "$missing" <<<"$(dpkg --print-foreign-architectures)" || return 1
  done
  for missing in "${entries[@]}"; do
    entry_in_place "$missing" || return 1
  done
}

if in_place; then
  echo "setup: in place (${lanes[*]})"
  exit 0
elif [[ $check -eq 1 ]]; then
  echo "setup: not in place for ${lanes[*]}: $missing (run scripts/setup.sh as root)" >&2
  exit 1
fi
[[ $(id -u) -eq 0 ]] || fail "must run as root: it installs packages and registers binfmt_misc entries"

# 1. The packages of this machine's architecture, and the architectures.
install_packages "${packages[@]}" || fail "cannot install ${packages[*]}"
for item in "${architectures[@]}"; do
  dpkg --add-architecture "$item"
done

# 2. binfmt_misc and the entries.
if [[ ${#entries[@]} -gt 0 && ! -e $binfmt/register ]]; then
  modprobe binfmt_misc 2>/dev/null || true
  mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
    fail "binfmt_misc is not mounted at $binfmt and cannot be (a container without the privilege, or a kernel without it): ${entries[*]} cannot run here"
fi
if [[ ${#entries[@]} -gt 0 && $(<"$binfmt/status") != enabled ]]; then
  echo 1 >"$binfmt/status" || fail "cannot enable binfmt_misc ($binfmt/status)"
fi
for entry in "${entries[@]}"; do
  interpreter=$(field "$entry" interpreter)
  [[ -n $interpreter ]] || fail "no definition of the binfmt_misc entry $entry"
  # Replaced whole (by rename), only when it differs.
  own=$(own_interpreter "$entry")
  if [[ -f $own ]] && ! cmp -s "$own" "$interpreter"; then
    install -D -m 755 "$own" "$interpreter.new" && mv -f "$interpreter.new" "$interpreter"
    echo "setup: installed $interpreter"
  fi
  entry_in_place "$entry" && continue
  [[ -x $interpreter ]] || fail "no $interpreter (the interpreter of $entry)"
  if [[ -e $binfmt/$entry ]]; then
    echo -1 >"$binfmt/$entry"
  fi
  printf ':%s:M:%s:%s:%s:%s:%s\n' "$entry" "$(field "$entry" offset)" \
    "$(field "$entry" magic)" "$(field "$entry" mask)" "$interpreter" \
    "$(flags "$entry")" >"$binfmt/register" || fail "cannot register $entry"
  # Ours is in place before another goes, so a program started meanwhile
  # still runs.
  for other in $(other_entries "$entry"); do
    echo -1 >"$binfmt/$other" || fail "cannot remove $binfmt/$other"
    echo "setup: removed the competing entry $binfmt/$other"
  done
  entry_in_place "$entry" || fail "$binfmt/$entry is not as registered: $(cat "$binfmt/$entry")"
  echo "setup: registered $binfmt/$entry"
done

# 3. The packages of other architectures.
install_packages "${foreign[@]}" || fail "cannot install ${foreign[*]} (their version must be that of this machine's own)"
echo "setup: in place (${lanes[*]})"
