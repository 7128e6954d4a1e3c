#!/usr/bin/env bash
# Makes this machine run the Linux programs of the aarch64 and s390x cross
# builds (scripts/linux-cross-test.sh) as it runs its own:
#   1. qemu-user-static;
#   2. binfmt_misc mounted, and for each processor the entry Debian's qemu
#      defines for it (/usr/share/binfmts/qemu-aarch64, qemu-s390x: the
#      interpreter, the ELF header it matches), registered with the flags
#      that keep the program's own name (P) and open the interpreter once,
#      at registration (F), so that it also serves programs started inside
#      another mount namespace or root;
#   3. the arm64 architecture for dpkg, and Debian's arm64 C library and
#      libstdc++ (libc6:arm64, libstdc++6:arm64), which the aarch64 programs
#      load.
#
#   scripts/setup-qemu-user.sh           (as root)
#   scripts/setup-qemu-user.sh --check   only says whether all of it is in place
#
# Safe to run again at any time; after a restart it puts back the entries,
# which are kernel state and do not survive one (the packages do). Where it
# cannot work (not root, no binfmt_misc, no qemu) it fails with a message
# saying why: it never leaves the cross builds untested in silence.
#
# Why binfmt_misc: the kernel then starts such a program itself, under the
# name it is given, whoever asks: the whole-program cases, with no runner in
# front of the program, and the unit tests, which start the program they
# belong to.
#
# The programs are linked dynamically, as the package's program is. Their
# libraries at run time:
# - aarch64: Debian's own arm64 packages, in /lib/aarch64-linux-gnu, as on
#   an arm64 system. The arm64 package's cross build needs them in any case
#   (dpkg-shlibdeps takes its dependencies from their symbols files), and
#   once they are installed the cross compiler's tree no longer serves as
#   QEMU_LD_PREFIX: the dynamic loader then came from /usr/aarch64-linux-gnu
#   and the C library from /lib/aarch64-linux-gnu, two builds of glibc that
#   do not mix (the unit tests hung).
# - s390x: the cross compiler's tree, /usr/s390x-linux-gnu, as
#   QEMU_LD_PREFIX (scripts/linux-cross-test.sh and CTest set it). Debian's
#   s390x C library must have exactly the version of this machine's own to
#   be installed beside it, and its security updates can come later than
#   those for amd64: then it cannot be installed at all.
# Nothing is linked statically: a static C library still loads the
# resolver's shared libraries for a host lookup.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/packages.sh
. "$root/scripts/packages.sh"
# shellcheck source=scripts/setup-frame.sh
. "$root/scripts/setup-frame.sh"

readonly binfmt=/proc/sys/fs/binfmt_misc
readonly definitions=/usr/share/binfmts
readonly processors="aarch64 s390x"

# tiny_program PROCESSOR FILE: the smallest Linux program of PROCESSOR,
# which exits with the first byte of its argv[0] as its status, loaded at
# 0x400000: the ELF header (64 bytes), one program header (56), the code.
#   aarch64: ldr x1, [sp, #8]; ldrb w0, [x1]; mov x8, #93; svc #0
#   s390x:   lg %r1, 8(%r15); llgc %r2, 0(%r1); svc 1
tiny_program() {
  case $1 in
    aarch64)
      printf '%b' \
        '\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
        '\x02\x00\xb7\x00\x01\x00\x00\x00\x78\x00\x40\x00\x00\x00\x00\x00' \
        '\x40\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
        '\x00\x00\x00\x00\x40\x00\x38\x00\x01\x00\x00\x00\x00\x00\x00\x00' \
        '\x01\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
        '\x00\x00\x40\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00\x00\x00' \
        '\x88\x00\x00\x00\x00\x00\x00\x00\x88\x00\x00\x00\x00\x00\x00\x00' \
        '\x00\x10\x00\x00\x00\x00\x00\x00\xe1\x07\x40\xf9\x20\x00\x40\x39' \
        '\xa8\x0b\x80\xd2\x01\x00\x00\xd4' >"$2"
      ;;
    s390x)
      printf '%b' \
        '\x7f\x45\x4c\x46\x02\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
        '\x00\x02\x00\x16\x00\x00\x00\x01\x00\x00\x00\x00\x00\x40\x00\x78' \
        '\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00\x00\x00\x00\x00\x00\x00' \
        '\x00\x00\x00\x00\x00\x40\x00\x38\x00\x01\x00\x00\x00\x00\x00\x00' \
        '\x00\x00\x00\x01\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00' \
        '\x00\x00\x00\x00\x00\x40\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00' \
        '\x00\x00\x00\x00\x00\x00\x00\x86\x00\x00\x00\x00\x00\x00\x00\x86' \
        '\x00\x00\x00\x00\x00\x00\x10\x00\xe3\x10\xf0\x08\x00\x04\xe3\x20' \
        '\x10\x00\x00\x90\x0a\x01' >"$2"
      ;;
  esac
  chmod +x "$2"
}

# runs_with_its_name PROCESSOR: true when a program of PROCESSOR started
# here by the kernel runs, and sees the name it was started with ("X", 88).
runs_with_its_name() {
  local dir status=0
  dir=$(mktemp -d)
  tiny_program "$1" "$dir/first-byte"
  (exec -a X "$dir/first-byte") 2>/dev/null || status=$?
  rm -rf "$dir"
  [[ $status -eq 88 ]]
}

# field PROCESSOR NAME: a field of Debian's definition of the entry.
field() {
  sed -n "s/^$2 //p" "$definitions/qemu-$1"
}

# The magic and mask as binfmt_misc shows them in an entry's file: hex.
hex_of() {
  local hex=${1//\\x/}
  echo "${hex,,}"
}

# flags PROCESSOR: P always (the program's own name as argv[0]); F as the
# definition asks (fix_binary), C with credentials.
flags() {
  local f=P
  [[ $(field "$1" fix_binary) == yes ]] && f+=F
  [[ $(field "$1" credentials) == yes ]] && f+=C
  echo "$f"
}

# entry_is_ours PROCESSOR: the entry is registered, enabled and exactly as
# made here.
entry_is_ours() {
  local file=$binfmt/qemu-$1 text
  [[ -r $file ]] || return 1
  text=$(<"$file")
  grep -qx 'enabled' <<<"$text" &&
    grep -qx "interpreter $(field "$1" interpreter)" <<<"$text" &&
    grep -qx "flags: $(flags "$1")" <<<"$text" &&
    grep -qx "offset $(field "$1" offset)" <<<"$text" &&
    grep -qx "magic $(hex_of "$(field "$1" magic)")" <<<"$text" &&
    grep -qx "mask $(hex_of "$(field "$1" mask)")" <<<"$text"
}

# other_entries PROCESSOR: the names of entries besides ours that match the
# same programs (one made by hand, or by another tool).
other_entries() {
  local file magic
  magic=$(hex_of "$(field "$1" magic)")
  for file in "$binfmt"/*; do
    case ${file##*/} in
      register | status | "qemu-$1") continue ;;
    esac
    grep -qx "magic $magic" "$file" 2>/dev/null && echo "${file##*/}"
  done
  return 0
}

processor_in_place() {
  [[ -r $definitions/qemu-$1 && -x $(field "$1" interpreter) ]] &&
    entry_is_ours "$1" && [[ -z $(other_entries "$1") ]] &&
    runs_with_its_name "$1"
}

# The aarch64 programs' libraries: Debian's arm64 packages.
readonly arm64_libraries="libc6:arm64 libstdc++6:arm64"

arm64_libraries_installed() {
  local package
  for package in $arm64_libraries; do
    package_installed "$package" || return 1
  done
}

all_in_place() {
  local p
  for p in $processors; do
    processor_in_place "$p" || return 1
  done
  arm64_libraries_installed
}

setup_start "it installs packages, adds a dpkg architecture and registers binfmt_misc entries" "$@"

# 1. qemu.
install_packages qemu-user-static || fail "cannot install qemu-user-static"

# 2. binfmt_misc and the entries.
if [[ ! -e $binfmt/register ]]; then
  modprobe binfmt_misc 2>/dev/null || true
  mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
    fail "binfmt_misc is not mounted at $binfmt and cannot be (a container without the privilege, or a kernel without binfmt_misc): the cross builds' programs cannot run here"
  [[ -e $binfmt/register ]] || fail "binfmt_misc mounted, but $binfmt/register is missing"
fi
if [[ $(<"$binfmt/status") != enabled ]]; then
  echo 1 >"$binfmt/status" || fail "cannot enable binfmt_misc ($binfmt/status)"
fi

for p in $processors; do
  [[ -r $definitions/qemu-$p ]] ||
    fail "no $definitions/qemu-$p after installing qemu-user-static"
  interpreter=$(field "$p" interpreter)
  [[ -x $interpreter ]] || fail "no $interpreter (qemu-user-static's interpreter for $p)"
  if ! entry_is_ours "$p"; then
    if [[ -e $binfmt/qemu-$p ]]; then
      echo -1 >"$binfmt/qemu-$p"
    fi
    printf ':qemu-%s:M:%s:%s:%s:%s:%s\n' "$p" "$(field "$p" offset)" \
      "$(field "$p" magic)" "$(field "$p" mask)" "$interpreter" "$(flags "$p")" \
      >"$binfmt/register" || fail "cannot register qemu-$p in $binfmt/register"
    entry_is_ours "$p" || fail "$binfmt/qemu-$p is not as registered: $(cat "$binfmt/qemu-$p")"
    echo "setup-qemu-user: registered $binfmt/qemu-$p"
  fi
  # Another entry for the same programs would compete with ours: the newest
  # registered is tried first. Ours is in place before the other goes.
  for other in $(other_entries "$p"); do
    echo -1 >"$binfmt/$other" || fail "cannot remove $binfmt/$other"
    echo "setup-qemu-user: removed the competing entry $binfmt/$other"
  done
  runs_with_its_name "$p" ||
    fail "a $p program does not run through $interpreter with its own name"
done

# 3. The aarch64 programs' libraries.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "setup-qemu-user: adding the arm64 architecture"
  dpkg --add-architecture arm64
fi
# shellcheck disable=SC2086  # a list of package names
install_packages $arm64_libraries ||
  fail "cannot install $arm64_libraries (their version must be that of this machine's libc6 and libstdc++6)"
arm64_libraries_installed || fail "$arm64_libraries are not installed and configured"
echo "setup-qemu-user: in place ($(qemu-aarch64-static --version | head -n 1), for $processors)"
