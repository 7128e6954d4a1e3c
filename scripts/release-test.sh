#!/usr/bin/env bash
# The checks of what is handed to users that only a release has. CTest runs
# each command as a test of the release label (cmake/test-matrix.cmake); the
# cases that the program itself passes (a download from nginx, the help
# screen) run there against the installed package's program and against the
# program unpacked from the 64-bit zip, not here.
#
#   scripts/release-test.sh COMMAND BUILD_DIR
#
# BUILD_DIR is the test build (scripts/test.sh's build/): its program, its
# version (options/version.h), its Windows cross builds (windows/win32 and
# windows/win64); everything made here goes to BUILD_DIR/release.
#
#   hardening   the Linux program is hardened (hardening-check passes)
#   deb         the Debian package builds from a copy of the tree
#               (dpkg-buildpackage), lintian finds no error and no warning in
#               it, and it is installed (root only): the program on PATH, its
#               manual page found
#   remove      that package removed again, and nothing of it left
#   zips        both Windows zips made (scripts/package-windows.sh, from the
#               cross builds) into release/packages, with the files they must
#               hold, CR LF text files, statically linked programs with
#               DYNAMIC_BASE and NX_COMPAT (and HIGH_ENTROPY_VA for 64 bits);
#               both unpacked into release/unpacked
#   again       the .deb and both zips made a second time, from another copy
#               of the tree at another path, with new cross builds: the same
#               bytes as the first ones (cmp); when they are not,
#               diffoscope's report goes to release/release-diff-*.txt
#   deb-arm64   the arm64 Debian package cross-built from a copy of the tree
#               (dpkg-buildpackage -a arm64, with the nocheck profile: the
#               arm64 label tests the same code), into release/deb-arm64:
#               its files, an aarch64 program, lintian as for deb; not
#               installed but unpacked (dpkg-deb -x) into
#               release/deb-arm64/unpacked, whose program the cases run
#               through qemu-user
#   again-arm64 the arm64 package made a second time, from another copy of
#               the tree at another path: the same bytes (diffoscope's
#               report, when they are not, in release/again-arm64)
#
# Every build takes the same SOURCE_DATE_EPOCH: as given, else the last
# commit's time, else the changelog's date (scripts/release-stamp.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/packages.sh
. "$root/scripts/packages.sh"
# shellcheck source=scripts/release-stamp.sh
. "$root/scripts/release-stamp.sh"

usage() {
  echo "usage: $0 hardening|deb|remove|zips|again|deb-arm64|again-arm64 BUILD_DIR" >&2
  exit 2
}
[[ $# -eq 2 && -d $2 ]] || usage
command=$1
build=$(cd "$2" && pwd)
work=$build/release
mkdir -p "$work"

version=$(built_version "$build") || exit 2
revision=$(sed -n '1s/^brindlefetch (\([^)]*\)).*/\1/p' "$root/debian/changelog")
arch=$(dpkg --print-architecture)
deb_name=brindlefetch_${revision}_$arch.deb
dbgsym_name=brindlefetch-dbgsym_${revision}_$arch.deb
arm64_deb_name=brindlefetch_${revision}_arm64.deb
arm64_dbgsym_name=brindlefetch-dbgsym_${revision}_arm64.deb

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  if [[ $failures -ne 0 ]]; then
    echo "release-test $command: $failures failed" >&2
    exit 1
  fi
  echo "release-test $command: passed (${SECONDS}s)"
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
# lands beside SRC, the log in SRC.log.
build_deb() {
  (cd "$1" && DEB_BUILD_OPTIONS="nocheck parallel=${JOBS:-$(nproc)}" \
    dpkg-buildpackage -us -uc -b "${@:2}") >"$1.log" 2>&1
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
  mkdir -p "$work/tmp"
  tags=$(TMPDIR=$work/tmp lintian --fail-on error,warning --display-level '>=warning' \
    "$1" 2>"$2") || status=$?
  if [[ $status -ne 0 || -n $tags ]]; then
    fail "lintian (status $status): $tags $(cat "$2")"
  else
    echo "lintian: no error, no warning"
  fi
}

hardening() {
  local exe=$build/brindlefetch
  # Two of hardening-check's tests cannot pass here, for reasons outside the
  # program, and are checked below another way instead:
  # - control flow integrity looks for the IBT and SHSTK marks, which the
  #   linker drops unless every object carries them, and Debian 12's C
  #   library start files (Scrt1.o, crti.o, crtn.o) do not;
  # - fortify needs at least one call the compiler could check (__*_chk),
  #   and every buffer this program hands to the C library comes through a
  #   pointer whose size is not known where the call is compiled.
  if ! hardening-check --nocfprotection --nofortify "$exe"; then
    fail "hardening-check $exe"
  fi
  # -fcf-protection: the program's own functions start with ENDBR64.
  objdump -d --no-show-raw-insn --disassemble=main "$exe" | grep -q endbr64 ||
    fail "$exe: main does not start with endbr64 (no -fcf-protection)"
  # _FORTIFY_SOURCE: the C library's fortified wrappers were compiled in
  # (its headers include them only when fortification is on).
  local lines producers flag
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
}

deb() {
  local src=$work/deb/brindlefetch-$version
  local deb=$work/deb/$deb_name
  rm -rf "$work/deb"
  copy_tree "$src"
  if ! build_deb "$src"; then
    tail -n 40 "$src.log" >&2
    fail "dpkg-buildpackage"
    return
  fi
  [[ -f $deb ]] || {
    fail "no $deb_name; made: $(ls "$work/deb")"
    return
  }
  check_deb_files "$deb"
  check_lintian "$deb" "$work/lintian.err"

  if [[ $(id -u) -ne 0 ]]; then
    fail "not root: the package cannot be installed"
  elif package_installed brindlefetch; then
    fail "brindlefetch is already installed here; not touching it"
  elif ! dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1; then
    cat "$work/dpkg-i.log" >&2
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
  if ! BRINDLEFETCH_WINDOWS_BUILDS=$build/windows bash "$root/scripts/package-windows.sh" "$packages"; then
    fail "scripts/package-windows.sh"
    return
  fi
  local name folder zipfile listing expected dir text headers wanted flag dlls dll
  for name in win32 win64; do
    folder=brindlefetch-$version-$name
    zipfile=$packages/$folder.zip
    [[ -f $zipfile ]] || {
      fail "no $zipfile"
      continue
    }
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
    [[ $name == win64 ]] && wanted="$wanted HIGH_ENTROPY_VA"
    for flag in $wanted; do
      grep -qw "$flag" <<<"$headers" || fail "$folder/brindlefetch.exe: no $flag"
    done
    # Statically linked: only Windows' own DLLs are imported.
    dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr '[:upper:]' '[:lower:]' | sort -u)
    for dll in $dlls; do
      case $dll in
        kernel32.dll | msvcrt.dll | ntdll.dll | ws2_32.dll | shell32.dll | advapi32.dll) ;;
        api-ms-win-*) ;;
        *) fail "$folder/brindlefetch.exe imports $dll" ;;
      esac
    done
    echo "$folder.zip: $(tr '\n' ' ' <<<"$listing")"
    echo "  $(grep -ow 'DYNAMIC_BASE\|NX_COMPAT\|HIGH_ENTROPY_VA' <<<"$headers" | tr '\n' ' ')imports: $(tr '\n' ' ' <<<"$dlls")"
  done
}

# same_bytes WHAT FIRST SECOND: the same file built twice. When the two
# differ, diffoscope's report goes to WORK/release-diff-WHAT.txt and its
# start to standard error.
same_bytes() {
  local what=$1 report
  if cmp -s "$2" "$3"; then
    echo "$what: the same bytes from both builds"
    return 0
  fi
  report=$work/release-diff-$what.txt
  fail "$what: the two builds differ; diffoscope's report: $report"
  timeout 600 diffoscope --text "$report" "$2" "$3" >/dev/null 2>&1 || true
  head -n 60 "$report" >&2 || true
}

again() {
  # Another path, of another length, than the first build's tree.
  local again=$work/again/second-copy
  local second=$again/brindlefetch-$version
  rm -rf "$work/again" "$work"/release-diff-*.txt
  copy_tree "$second"
  if ! build_deb "$second"; then
    tail -n 40 "$second.log" >&2
    fail "dpkg-buildpackage of the second copy"
  fi
  if ! bash "$second/scripts/package-windows.sh" "$again/packages" >"$again/zips.log" 2>&1; then
    tail -n 40 "$again/zips.log" >&2
    fail "scripts/package-windows.sh of the second copy"
  fi
  local name mine
  for name in "$deb_name" "$dbgsym_name" "packages/brindlefetch-$version-win32.zip" \
    "packages/brindlefetch-$version-win64.zip"; do
    case $name in
      packages/*) mine=$work/$name ;;
      *) mine=$work/deb/$name ;;
    esac
    # The debugging symbols too: they hold the paths of the build, mapped
    # away.
    if [[ -f $mine && -f $again/$name ]]; then
      same_bytes "$(basename "$name")" "$mine" "$again/$name"
    else
      fail "$(basename "$name"): not made by both builds"
    fi
  done
}

# arm64_build_deb SRC: the arm64 package from the tree copy SRC. Its
# dependencies come from Debian's own arm64 C library and libstdc++ (their
# symbols files, as dpkg-shlibdeps reads them): the cross compiler's copies
# under /usr/aarch64-linux-gnu have shlibs files that name a package no
# arm64 system has (libgcc-s1-arm64-cross). scripts/setup-qemu-user.sh
# installs them (root), for the aarch64 programs' runs as well.
arm64_build_deb() {
  local package
  for package in crossbuild-essential-arm64 libc6:arm64 libstdc++6:arm64; do
    package_installed "$package" || {
      fail "$package is not installed (scripts/test.sh installs it)"
      return 1
    }
  done
  if ! build_deb "$1" -a arm64 -Pnocheck; then
    tail -n 40 "$1.log" >&2
    fail "dpkg-buildpackage -a arm64 in $1"
    return 1
  fi
}

deb_arm64() {
  local dir=$work/deb-arm64
  local src=$dir/brindlefetch-$version
  local deb=$dir/$arm64_deb_name
  rm -rf "$dir"
  copy_tree "$src"
  arm64_build_deb "$src" || return 0
  [[ -f $deb ]] || {
    fail "no $arm64_deb_name; made: $(ls "$dir")"
    return
  }
  check_deb_files "$deb"
  local field
  field=$(dpkg-deb -f "$deb" Architecture)
  [[ $field == arm64 ]] || fail "$arm64_deb_name: Architecture: $field"
  echo "Depends: $(dpkg-deb -f "$deb" Depends)"
  check_lintian "$deb" "$dir/lintian.err"
  # Unpacked, not installed: the program of another processor, run by the
  # cases from there.
  local program=$dir/unpacked/usr/bin/brindlefetch machine
  dpkg-deb -x "$deb" "$dir/unpacked" || fail "dpkg-deb -x $arm64_deb_name"
  machine=$(readelf -h "$program" 2>&1 | sed -n 's/^ *Machine: *//p')
  [[ $machine == AArch64 ]] || fail "$program is not an aarch64 program: ${machine:-not ELF}"
  echo "unpacked: $program ($machine)"
  bash "$root/scripts/setup-qemu-user.sh" --check ||
    fail "qemu-user is not set up: the cases cannot run the package's program"
}

again_arm64() {
  local dir=$work/again-arm64
  local second=$dir/second-copy/brindlefetch-$version
  rm -rf "$dir"
  copy_tree "$second"
  arm64_build_deb "$second" || return 0
  local name first=$work/deb-arm64
  # The reports of differences go beside the second build (same_bytes
  # writes into $work): the amd64 again clears release/release-diff-*.txt
  # while it runs.
  local work=$dir
  for name in "$arm64_deb_name" "$arm64_dbgsym_name"; do
    if [[ -f $first/$name && -f $dir/second-copy/$name ]]; then
      same_bytes "$name" "$first/$name" "$dir/second-copy/$name"
    else
      fail "$name: not made by both builds"
    fi
  done
}

case $command in
  hardening | deb | remove | zips | again) "$command" ;;
  deb-arm64) deb_arm64 ;;
  again-arm64) again_arm64 ;;
  *) usage ;;
esac
finish
