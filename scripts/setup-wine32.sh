#!/usr/bin/env bash
# Makes this machine run the 32-bit Windows program under Wine:
#   1. the i386 architecture for dpkg, and qemu-user-static;
#   2. binfmt_misc mounted, and an entry that hands every i386 ELF program to
#      qemu-i386-static through a wrapper that gives qemu a guest address
#      space of QEMU_RESERVED_VA (0xffff0000 unless set);
#   3. then wine32:i386 and its preloader, whose install scripts already run
#      i386 programs.
#
#   scripts/setup-wine32.sh           (as root)
#   scripts/setup-wine32.sh --check   only says whether all of it is in place
#
# Safe to run again at any time; after a restart it puts back the binfmt_misc
# entry, which is kernel state and does not survive one (the packages do).
# Where it cannot work (not root, no binfmt_misc, no qemu) it fails with a
# message saying why: it never leaves the 32-bit program untested in silence.
#
# Why the wrapper: x86-64 kernels built without 32-bit support answer "Exec
# format error" to any i386 program. The guest address space is the whole
# 4 GiB that 64-bit Windows gives a large-address-aware 32-bit program, the
# same for every start, whatever qemu's default.
#
# Why the preloader (wine32-preloader): it reserves the address ranges Wine
# needs before anything else is mapped. Without it Wine reserves them itself
# once it runs, asking for each range where it must lie; qemu 7.2 takes that
# request (MAP_FIXED_NOREPLACE) only as a hint and maps elsewhere, so Wine
# splits the ranges down to 64 KiB pieces: tens of thousands of mmap calls,
# each of which has qemu search its page table. Every start would crawl, the
# more so the larger the guest address space, and some would fail ("failed
# to map the shared user data: c0000018").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/packages.sh
. "$root/scripts/packages.sh"
# shellcheck source=scripts/setup-frame.sh
. "$root/scripts/setup-frame.sh"

readonly qemu=/usr/bin/qemu-i386-static
readonly libdir=/usr/local/lib/brindlefetch
readonly wrapper=$libdir/qemu-i386-wrapper
readonly binfmt=/proc/sys/fs/binfmt_misc
readonly entry_name=brindlefetch-i386
# The i386 ELF header as qemu's own binfmt configuration matches it: class
# 32-bit, little-endian, type executable or shared object, machine 386.
readonly magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
readonly mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
# The same two as binfmt_misc shows them in an entry's file.
readonly magic_hex=7f454c4601010100000000000000000002000300
readonly mask_hex=fffffffffffefe00fffffffffffffffffeffffff

# With flag P the kernel starts the interpreter as
#   INTERPRETER FILE ORIGINAL_ARGV0 ARGS...
# and qemu's -0 gives the program its own argv[0] back.
wrapper_text() {
  cat <<EOF
#!/bin/sh
# Installed by brindlefetch's scripts/setup-wine32.sh: binfmt_misc entry
# $entry_name runs i386 ELF programs with this: the whole 32-bit address
# space, as 64-bit Windows gives a large-address-aware program.
QEMU_RESERVED_VA=\${QEMU_RESERVED_VA:-0xffff0000}
export QEMU_RESERVED_VA
file=\$1
argv0=\$2
shift 2
exec $qemu -0 "\$argv0" "\$file" "\$@"
EOF
}

# tiny_i386_program FILE: the smallest i386 Linux program, which exits with
# status 42 (mov eax, 1; mov ebx, 42; int 0x80), loaded at 0x08048000: the
# ELF header (52 bytes), one program header (32), the code (12).
tiny_i386_program() {
  printf '%b' \
    '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
    '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00' \
    '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00' \
    '\x00\x00\x00\x00' \
    '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08' \
    '\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00' \
    '\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' >"$1"
  chmod +x "$1"
}

# runs_i386: true when an i386 program runs here now, whichever way.
runs_i386() {
  local dir status=0
  dir=$(mktemp -d)
  tiny_i386_program "$dir/exit42"
  "$dir/exit42" 2>/dev/null || status=$?
  rm -rf "$dir"
  [[ $status -eq 42 ]]
}

# entry_is_ours: our entry is registered, enabled and exactly as we make it.
entry_is_ours() {
  local file=$binfmt/$entry_name
  [[ -r $file ]] || return 1
  local text
  text=$(<"$file")
  grep -qx 'enabled' <<<"$text" &&
    grep -qx "interpreter $wrapper" <<<"$text" &&
    grep -qx 'flags: P' <<<"$text" &&
    grep -qx "magic $magic_hex" <<<"$text" &&
    grep -qx "mask $mask_hex" <<<"$text"
}

# other_i386_entries: the names of entries besides ours that match i386 ELF
# programs (one made by hand, or by another tool).
other_i386_entries() {
  local file
  for file in "$binfmt"/*; do
    case ${file##*/} in
      register | status | "$entry_name") continue ;;
    esac
    grep -qx "magic $magic_hex" "$file" 2>/dev/null && echo "${file##*/}"
  done
  return 0
}

wrapper_in_place() {
  [[ -x $wrapper && $(<"$wrapper") == "$(wrapper_text)" ]]
}

wine32_installed() {
  package_installed wine32:i386 && package_installed wine32-preloader:i386
}

all_in_place() {
  dpkg --print-foreign-architectures | grep -qx i386 &&
    [[ -x $qemu ]] && wrapper_in_place && entry_is_ours &&
    [[ -z $(other_i386_entries) ]] && wine32_installed && runs_i386
}

setup_start "it adds a dpkg architecture, installs packages and registers a binfmt_misc entry" "$@"
[[ $(uname -m) == x86_64 ]] ||
  fail "made for x86-64 machines; this one is $(uname -m)"

# 1. The architecture and qemu.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup-wine32: adding the i386 architecture"
  dpkg --add-architecture i386
fi
install_packages qemu-user-static || fail "cannot install qemu-user-static"
[[ -x $qemu ]] || fail "no $qemu after installing qemu-user-static"

# 2. The wrapper, replaced whole (by rename) only when it differs.
if ! wrapper_in_place; then
  mkdir -p "$libdir"
  wrapper_text >"$wrapper.new"
  chmod 755 "$wrapper.new"
  mv -f "$wrapper.new" "$wrapper"
  echo "setup-wine32: installed $wrapper"
fi

if [[ ! -e $binfmt/register ]]; then
  modprobe binfmt_misc 2>/dev/null || true
  mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
    fail "binfmt_misc is not mounted at $binfmt and cannot be (a container without the privilege, or a kernel without binfmt_misc): i386 programs cannot run here"
  [[ -e $binfmt/register ]] || fail "binfmt_misc mounted, but $binfmt/register is missing"
fi
if [[ $(<"$binfmt/status") != enabled ]]; then
  echo 1 >"$binfmt/status" || fail "cannot enable binfmt_misc ($binfmt/status)"
fi

if ! entry_is_ours; then
  if [[ -e $binfmt/$entry_name ]]; then
    echo -1 >"$binfmt/$entry_name"
  fi
  printf ':%s:M::%s:%s:%s:P\n' "$entry_name" "$magic" "$mask" "$wrapper" \
    >"$binfmt/register" || fail "cannot register $entry_name in $binfmt/register"
  entry_is_ours || fail "$binfmt/$entry_name is not as registered: $(cat "$binfmt/$entry_name")"
  echo "setup-wine32: registered $binfmt/$entry_name"
fi
# Another entry for the same programs would compete with ours: the newest
# registered is tried first. Ours is in place before the other goes, so an
# i386 program started meanwhile still runs.
for other in $(other_i386_entries); do
  echo -1 >"$binfmt/$other" || fail "cannot remove $binfmt/$other"
  echo "setup-wine32: removed the competing entry $binfmt/$other"
done
runs_i386 || fail "an i386 program still does not run through $wrapper"

# 3. 32-bit Wine: its install scripts run i386 programs, hence last.
install_packages wine32:i386 wine32-preloader:i386 ||
  fail "cannot install wine32:i386 and wine32-preloader:i386"
# dpkg may have left it unconfigured on an earlier try without the entry.
wine32_installed || fail "wine32:i386 and its preloader are not installed and configured"
[[ -x /usr/lib/wine/wine ]] || fail "no /usr/lib/wine/wine (the 32-bit loader) after installing wine32:i386"
version=$(timeout 120 /usr/lib/wine/wine --version 2>&1) ||
  fail "the 32-bit Wine loader does not start: $version"
echo "setup-wine32: in place ($version, 32-bit, through qemu)"
