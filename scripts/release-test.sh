#!/usr/bin/env bash
# The checks of what is handed to users that only a release has: CTest runs
# each command as a test of the release label, made from the rows of
# cmake/lanes.txt that release something (cmake/test-matrix.cmake); the
# cases that the released programs pass (a download from nginx, the help
# screen) run there against them, not here.
#
#   scripts/release-test.sh COMMAND BUILD_DIR [ARGS...]
#
# BUILD_DIR is the test build (scripts/test.sh's build/): its version
# (options/version.h), the lanes' builds in BUILD_DIR/LANE; everything made
# here goes to BUILD_DIR/release.
#
#   hardening PROGRAM...  each program is hardened (hardening-check passes,
#               and what it cannot see is checked by the program's processor)
#   deb LANE    the Debian package of the lane's processor (its arch, cross-
#               built with the nocheck profile: its lane tests the same code;
#               else this machine's) builds from a copy of the tree into
#               release/LANE, holds its files, is of that architecture, and
#               lintian finds no error and no warning in it; unpacked into
#               release/LANE/unpacked; this machine's is also installed
#               (root only): the program on PATH, its manual page found
#   remove LANE that package removed again, and nothing of it left
#   zips        the Windows zips (scripts/package-windows.sh, from the lanes'
#               builds) into release/packages, with the files they must hold,
#               CR LF text files, statically linked programs with DYNAMIC_BASE
#               and NX_COMPAT (and HIGH_ENTROPY_VA for 64 bits); unpacked into
#               release/unpacked
#   again LANE|zips  the package or the zips made a second time, from another
#               copy of the tree at another path: the same bytes (cmp); when
#               they are not, diffoscope's report goes beside the second
#
# Every build takes the same SOURCE_DATE_EPOCH: as given, else the last
# commit's time, else the changelog's date (scripts/release-stamp.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/packages.sh
. "$root/scripts/packages.sh"
# shellcheck source=scripts/release-stamp.sh
. "$root/scripts/release-stamp.sh"

# shellcheck source=scripts/lanes.sh
. "$root/scripts/lanes.sh"

usage() {
  echo "usage: $0 hardening BUILD_DIR PROGRAM... | deb|remove|again BUILD_DIR LANE | zips BUILD_DIR" >&2
  exit 2
}
[[ $# -ge 2 && -d $2 ]] || usage
command=$1
build=$(cd "$2" && pwd)
shift 2
work=$build/release
mkdir -p "$work/tmp"

version=$(built_version "$build") || exit 2
revision=$(sed -n '1s/^brindlefetch (\([^)]*\)).*/\1/p' "$root/debian/changelog")

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

release_date "$root" || exit 2

# copy_tree DIR: the checkout's files, without builds and history, in DIR.
copy_tree() {
  rm -rf "$1"
  mkdir -p "$1"
  tar -C "$root" --exclude='./build*' --exclude='./.git' -cf - . | tar -C "$1" -xf -
}

# build_deb SRC [ARGS...]: dpkg-buildpackage in the tree copy SRC (its own
# test run off: the tests ran the same code), with ARGS besides; the .deb
# lands beside SRC, the log in SRC.log, whose end shows when it fails.
build_deb() {
  (cd "$1" && DEB_BUILD_OPTIONS="nocheck parallel=${JOBS:-$(nproc)}" \
    dpkg-buildpackage -us -uc -b "${@:2}") >"$1.log" 2>&1 && return
  tail -n 40 "$1.log" >&2
  fail "dpkg-buildpackage ${*:2} in $1"
  return 1
}

# check_deb_files DEB: lists the package's files; the program, its manual
# page (compressed, as dh does) and the license must be among them.
check_deb_files() {
  local name files path
  name=$(basename "$1")
  files=$(dpkg-deb -c "$1" | awk '{print $6}')
  echo "$name:"
  awk '{print "  " $0}' <<<"$files"
  for path in ./usr/bin/brindlefetch ./usr/share/man/man1/brindlefetch.1.gz \
    ./usr/share/doc/brindlefetch/copyright; do
    grep -qxF "$path" <<<"$files" || fail "$name lacks $path"
  done
}

# check_lintian DEB ERRORS: lintian finds no error and no warning in DEB.
# Tags on standard output; standard error (into the file ERRORS) only has
# lintian's own remarks (such as running as root). lintian leaves cache
# files in TMPDIR: keep them in the work directory.
check_lintian() {
  local tags status=0
  tags=$(TMPDIR=$work/tmp lintian --fail-on error,warning --display-level '>=warning' \
    "$1" 2>"$2") || status=$?
  if [[ $status -ne 0 || -n $tags ]]; then
    fail "lintian (status $status): $tags $(cat "$2")"
  else
    echo "lintian: no error, no warning"
  fi
}

# hardening PROGRAM...: hardening-check on each, and by its processor what
# it cannot see. Two of its tests cannot pass here, for reasons outside the
# program, and are checked below another way instead:
# - control flow integrity looks for the IBT and SHSTK marks, which the
#   linker drops unless every object carries them, and Debian 12's C library
#   start files (Scrt1.o, crti.o, crtn.o) do not; nor do they carry aarch64's
#   BTI and PAC marks, so no GNU property note shows them either;
# - fortify needs at least one call the compiler could check (__*_chk), and
#   every buffer this program hands to the C library comes through a pointer
#   whose size is not known where the call is compiled.
hardening() {
  local exe lines producers flag
  for exe in "$@"; do
    hardening-check --nocfprotection --nofortify "$exe" || fail "hardening-check $exe"
    case $(readelf -h "$exe" | sed -n 's/^ *Machine: *//p') in
      *X86-64)
        # -fcf-protection: the program's own functions start with ENDBR64.
        grep -q endbr64 <<<"$(objdump -d --no-show-raw-insn --disassemble=main "$exe")" ||
          fail "$exe: main does not start with endbr64 (no -fcf-protection)"
        # _FORTIFY_SOURCE: the C library's fortified wrappers were compiled
        # in (its headers include them only when fortification is on).
        lines=$(readelf --debug-dump=line "$exe" 2>/dev/null)
        grep -q 'string_fortified\.h' <<<"$lines" ||
          fail "$exe: built without _FORTIFY_SOURCE (no bits/string_fortified.h)"
        # What each unit of the program was compiled with.
        producers=$(readelf --debug-dump=info "$exe" 2>/dev/null | grep DW_AT_producer)
        for flag in -fstack-protector-strong -fstack-clash-protection -fcf-protection; do
          if [[ -z $producers ]] || grep -v -q -- "$flag" <<<"$producers"; then
            fail "$exe: a unit was compiled without $flag"
          fi
        done
        ;;
      AArch64)
        # -mbranch-protection=standard: the program's own functions start
        # with a branch target mark (BTI C), or sign their return address
        # (PACIASP, a mark as well).
        grep -A1 '<main>:' <<<"$(aarch64-linux-gnu-objdump -d --no-show-raw-insn \
          --disassemble=main "$exe")" | grep -Ec $'\t(bti\tc|paciasp)' >/dev/null ||
          fail "$exe: main does not start with bti c or paciasp (no -mbranch-protection)"
        ;;
      *) fail "$exe: no checks for its processor" ;;
    esac
    echo "$exe: hardened"
  done
}

# deb_options LANE: dpkg-buildpackage's options for the lane's processor.
deb_options() {
  options=()
  arch=$(lane_field "$1" arch)
  [[ -z $arch ]] || options=(-a "$arch" -Pnocheck)
}

# deb LANE: the package of the lane's processor, in release/LANE.
deb() {
  local arch dir=$work/$1 options deb machine
  deb_options "$1"
  arch=${arch:-$(dpkg --print-architecture)}
  deb=$dir/brindlefetch_${revision}_$arch.deb
  rm -rf "$dir"
  copy_tree "$dir/brindlefetch-$version"
  build_deb "$dir/brindlefetch-$version" "${options[@]}" || return 0
  [[ -f $deb ]] || { fail "no ${deb##*/}; made: $(ls "$dir")" && return; }
  check_deb_files "$deb"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] ||
    fail "${deb##*/}: Architecture: $(dpkg-deb -f "$deb" Architecture)"
  echo "Depends: $(dpkg-deb -f "$deb" Depends)"
  check_lintian "$deb" "$dir/lintian.err"
  # Unpacked: the program of another processor runs from there.
  dpkg-deb -x "$deb" "$dir/unpacked" || fail "dpkg-deb -x ${deb##*/}"
  machine=$(readelf -h "$dir/unpacked/usr/bin/brindlefetch" 2>&1 | sed -n 's/^ *Machine: *//p')
  if [[ ${#options[@]} -ne 0 ]]; then
    [[ -n $machine && $machine != "$(readelf -h "$build/brindlefetch" | sed -n 's/^ *Machine: *//p')" ]] ||
      fail "${deb##*/} holds no program of its processor: ${machine:-not ELF}"
    echo "unpacked: $dir/unpacked/usr/bin/brindlefetch ($machine)"
    return
  fi
  if [[ $(id -u) -ne 0 ]]; then
    fail "not root: the package cannot be installed"
  elif package_installed brindlefetch; then
    fail "brindlefetch is already installed here; not touching it"
  elif ! dpkg -i "$deb" >"$dir/dpkg-i.log" 2>&1; then
    cat "$dir/dpkg-i.log" >&2
    fail "dpkg -i"
  else
    # Marks the package as this script's, for remove.
    : >"$work/installed-here"
    local page
    page=$(man -w brindlefetch 2>&1) || true
    [[ $page == /usr/share/man/man1/brindlefetch.1.gz ]] ||
      fail "man -w brindlefetch: $page"
    [[ $(command -v brindlefetch) == /usr/bin/brindlefetch ]] ||
      fail "brindlefetch on PATH: $(command -v brindlefetch || echo none)"
    echo "installed; manual page $page"
  fi
}

remove() {
  # Only a package that deb installed: never one that was here before.
  [[ -f $work/installed-here ]] || return 0
  dpkg -r brindlefetch >"$work/dpkg-r.log" 2>&1 || {
    cat "$work/dpkg-r.log" >&2
    fail "dpkg -r"
  }
  rm -f "$work/installed-here"
  ! package_installed brindlefetch || fail "brindlefetch still installed after dpkg -r"
  [[ ! -e /usr/bin/brindlefetch && ! -e /usr/share/man/man1/brindlefetch.1.gz ]] ||
    fail "files left after dpkg -r"
  echo "removed"
}

zips() {
  local packages=$work/packages
  rm -rf "$work/unpacked"
  BRINDLEFETCH_WINDOWS_BUILDS=$build bash "$root/scripts/package-windows.sh" "$packages" ||
    { fail "scripts/package-windows.sh" && return; }
  local lane name folder zipfile listing expected dir text headers wanted flag dlls dll
  for lane in $(lanes_with release zip); do
    name=$(lane_field "$lane" release | tail -n 1)
    folder=brindlefetch-$version-$name
    zipfile=$packages/$folder.zip
    [[ -f $zipfile ]] || { fail "no $zipfile" && continue; }
    listing=$(unzip -Z1 "$zipfile" | grep -v '/$' | sort)
    expected=$(printf '%s\n' "$folder/LICENSE.txt" "$folder/README.txt" \
      "$folder/brindlefetch.exe" "$folder/brindlefetch.txt" | sort)
    [[ $listing == "$expected" ]] || fail "$folder.zip holds: $listing"
    dir=$work/unpacked/$name
    mkdir -p "$dir"
    unzip -q -o "$zipfile" -d "$dir"
    dir=$dir/$folder
    for text in LICENSE.txt README.txt brindlefetch.txt; do
      # Every line ends with CR LF: no LF without a CR before it.
      if [[ ! -s $dir/$text ]] || grep -q $'[^\r]$\|^$' "$dir/$text"; then
        fail "$folder/$text: empty, or a line without CR LF"
      fi
    done
    grep -q 'MIT License' "$dir/LICENSE.txt" || fail "$folder/LICENSE.txt"
    grep -q 'AUTHORS' "$dir/brindlefetch.txt" || fail "$folder/brindlefetch.txt"
    headers=$(objdump -p "$dir/brindlefetch.exe")
    wanted="DYNAMIC_BASE NX_COMPAT"
    [[ $(lane_field "$lane" target) == x86_64* ]] && wanted="$wanted HIGH_ENTROPY_VA"
    for flag in $wanted; do
      grep -qw "$flag" <<<"$headers" || fail "$folder/brindlefetch.exe: no $flag"
    done
    # Statically linked: only Windows' own DLLs are imported.
    dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr '[:upper:]' '[:lower:]' | sort -u)
    for dll in $dlls; do
      [[ $dll == @(kernel32|msvcrt|ntdll|ws2_32|shell32|advapi32).dll || $dll == api-ms-win-* ]] ||
        fail "$folder/brindlefetch.exe imports $dll"
    done
    echo "$folder.zip: $(tr '\n' ' ' <<<"$listing"); imports: $(tr '\n' ' ' <<<"$dlls")"
  done
}

# again LANE|zips: made a second time in release/again-WHAT, from another
# path, of another length, than the first build's tree; the same bytes, the
# debugging symbols too (they hold the paths of the build, mapped away).
# When two differ, diffoscope's report goes to release/again-WHAT/diff-FILE.txt
# and its start to standard error.
again() {
  local dir=$work/again-$1 first second name report
  second=$dir/second-copy/brindlefetch-$version
  rm -rf "$dir"
  copy_tree "$second"
  if [[ $1 == zips ]]; then
    first=$work/packages
    bash "$second/scripts/package-windows.sh" "$dir/second-copy" >"$dir/zips.log" 2>&1 ||
      { tail -n 40 "$dir/zips.log" >&2 && fail "scripts/package-windows.sh of the second copy"; }
  else
    first=$work/$1
    local arch options
    deb_options "$1"
    build_deb "$second" "${options[@]}"
  fi
  for name in $(cd "$first" && ls -- *.deb *.zip 2>/dev/null); do
    if [[ ! -f $dir/second-copy/$name ]]; then
      fail "$name: not made by the second build"
    elif cmp -s "$first/$name" "$dir/second-copy/$name"; then
      echo "$name: the same bytes from both builds"
    else
      report=$dir/diff-$name.txt
      fail "$name: the two builds differ; diffoscope's report: $report"
      timeout 600 diffoscope --text "$report" "$first/$name" "$dir/second-copy/$name" >/dev/null 2>&1 || true
      head -n 60 "$report" >&2 || true
    fi
  done
  [[ -n ${name-} ]] || fail "nothing to compare in $first"
}

case "$command $#" in
  "hardening "[1-9]* | "deb 1" | "remove 1" | "again 1" | "zips 0") "$command" "$@" ;;
  *) usage ;;
esac
if [[ $failures -ne 0 ]]; then
  echo "release-test $command: $failures failed" >&2
  exit 1
fi
echo "release-test $command: passed (${SECONDS}s)"
