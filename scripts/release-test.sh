#!/usr/bin/env bash
# Checks what is handed to users:
# - the Linux program in BUILD_DIR is hardened (hardening-check passes);
# - the Debian package builds from a copy of the tree (dpkg-buildpackage),
#   lintian finds no error and no warning in it, and once installed the
#   manual page is found and the program downloads a file from a local
#   nginx; then it is removed and the machine is as it was;
# - both Windows zips are made (scripts/package-windows.sh) with the files
#   they must hold, CR LF text files, statically linked programs with
#   DYNAMIC_BASE and NX_COMPAT (and HIGH_ENTROPY_VA for 64 bits), and the
#   64-bit program unpacked from its zip shows, under Wine, the same help
#   screen as the Linux program;
# - the .deb and both zips build the same twice: each is made a second time
#   from another copy of the tree at another path, and the two are the same
#   byte for byte (cmp); when they are not, diffoscope shows where they
#   differ. Both builds take the same SOURCE_DATE_EPOCH: as given, else the
#   last commit's time, else the changelog's date (scripts/lib.sh's
#   release_date). The second builds run in the background while the first
#   ones are checked.
#
#   scripts/release-test.sh BUILD_DIR
#
# Uses the nginx named by BRINDLEFETCH_NGINX_PORT and BRINDLEFETCH_NGINX_ROOT
# (serving 100k.bin) when set, otherwise starts one. Installing the package
# needs root. The first zips come from BRINDLEFETCH_WINDOWS_BUILDS when set
# (see scripts/package-windows.sh), the second ones from two new cross builds
# of the program; Wine then uses that directory's prefix (wine/prefix) when
# there is one. The zips are left in BUILD_DIR/packages, diffoscope's
# reports in BUILD_DIR/release-diff-*.txt; everything else is made in a
# temporary directory and removed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -eq 1 && -x $1/brindlefetch ]] || {
  echo "usage: $0 BUILD_DIR (holding the Linux brindlefetch)" >&2
  exit 2
}
build=$(cd "$1" && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
# shellcheck source=scripts/windows-test.sh
. "$root/scripts/windows-test.sh"

# shellcheck disable=SC2086  # a list of package names
install_packages debhelper devscripts dpkg-dev lintian man-db mandoc zip unzip \
  binutils diffoscope $WINDOWS_TEST_PACKAGES

version=$(built_version "$build") || exit 2
revision=$(sed -n '1s/^brindlefetch (\([^)]*\)).*/\1/p' "$root/debian/changelog")
arch=$(dpkg --print-architecture)
jobs=$(nproc 2>/dev/null || echo 2)
[[ $jobs -gt 2 ]] && jobs=2

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Every file a release build writes carries this time, so that the same
# commit packaged twice gives the same bytes.
release_date "$root" || exit 2

# same_bytes WHAT FIRST SECOND: the same file built twice. When the two
# differ, diffoscope's report goes to BUILD_DIR/release-diff-WHAT.txt and its
# start to standard error.
same_bytes() {
  local what=$1 report
  if cmp -s "$2" "$3"; then
    echo "$what: the same bytes from both builds"
    return 0
  fi
  report=$build/release-diff-$what.txt
  fail "$what: the two builds differ; diffoscope's report: $report"
  timeout 600 diffoscope --text "$report" "$2" "$3" >/dev/null 2>&1 || true
  head -n 60 "$report" >&2 || true
}

rm -f "$build"/release-diff-*.txt

# copy_tree DIR: the checkout's files, without builds and history, in DIR.
copy_tree() {
  mkdir -p "$1"
  tar -C "$root" --exclude='./build*' --exclude='./.git' -cf - . | tar -C "$1" -xf -
}

# build_deb SRC: dpkg-buildpackage in the tree copy SRC; the .deb lands
# beside SRC, the log in SRC.log.
build_deb() {
  (cd "$1" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
    dpkg-buildpackage -us -uc -b) >"$1.log" 2>&1
}

work=$(mktemp -d)
installed_here=0
second_pid=
cleanup() {
  if [[ -n $second_pid ]]; then
    kill -TERM -- "-$second_pid" 2>/dev/null || true
    wait "$second_pid" 2>/dev/null || true
  fi
  if [[ $installed_here -eq 1 ]]; then
    dpkg -r brindlefetch >/dev/null 2>&1 || true
  fi
  wine_teardown
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

echo "== hardening of the Linux program (at ${SECONDS}s)"
exe=$build/brindlefetch
# Two of hardening-check's tests cannot pass here, for reasons outside the
# program, and are checked below another way instead:
# - control flow integrity looks for the IBT and SHSTK marks, which the
#   linker drops unless every object carries them, and Debian 12's C
#   library start files (Scrt1.o, crti.o, crtn.o) do not;
# - fortify needs at least one call the compiler could check (__*_chk), and
#   every buffer this program hands to the C library comes through a
#   pointer whose size is not known where the call is compiled.
if ! hardening-check --nocfprotection --nofortify "$exe"; then
  fail "hardening-check $exe"
fi
# -fcf-protection: the program's own functions start with ENDBR64.
objdump -d --no-show-raw-insn --disassemble=main "$exe" | grep -q endbr64 ||
  fail "$exe: main does not start with endbr64 (no -fcf-protection)"
# _FORTIFY_SOURCE: the C library's fortified wrappers were compiled in (its
# headers include them only when fortification is on).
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

if [[ -n ${BRINDLEFETCH_NGINX_PORT-} && -n ${BRINDLEFETCH_NGINX_ROOT-} ]]; then
  nginx_port=$BRINDLEFETCH_NGINX_PORT
  www=$BRINDLEFETCH_NGINX_ROOT
else
  www=$work/www
  mkdir -p "$www"
  head -c 102400 /dev/urandom >"$www/100k.bin"
  chmod -R a+rX "$work"
  start_nginx "$www" "$work/nginx"
  nginx_port=$NGINX_PORT # set by start_nginx
fi

# Two copies of the tree at different paths (and of different lengths): the
# packages are built from the first, and a second time from the other one.
# Built from copies, so that nothing dpkg-buildpackage makes (the .deb, the
# .buildinfo and .changes beside the source, debian/ leftovers) lands in
# the checkout.
first=$work/deb/brindlefetch-$version
second=$work/again/second-copy/brindlefetch-$version
again=$(dirname "$second")
copy_tree "$first"
copy_tree "$second"
deb_name=brindlefetch_${revision}_$arch.deb
dbgsym_name=brindlefetch-dbgsym_${revision}_$arch.deb
deb=$work/deb/$deb_name

echo "== second builds of the .deb and the zips, in the background (at ${SECONDS}s)"
# Beside the first builds and their checks, so that one's serial steps
# (configuring, packaging, lintian, Wine) overlap the other's compiling.
# In a process group of its own (set -m), which cleanup ends as a whole.
set -m
(
  started=$SECONDS
  build_deb "$second" || exit 1
  unset BRINDLEFETCH_WINDOWS_BUILDS
  JOBS=$jobs bash "$second/scripts/package-windows.sh" "$again/packages" || exit 1
  echo "second builds: $((SECONDS - started)) s"
) >"$work/second.log" 2>&1 &
second_pid=$!
set +m

echo "== Debian package (at ${SECONDS}s)"
started=$SECONDS
if ! build_deb "$first"; then
  tail -n 40 "$first.log" >&2
  fail "dpkg-buildpackage"
elif [[ ! -f $deb ]]; then
  fail "no $deb_name; made: $(ls "$work/deb")"
else
  echo "built in $((SECONDS - started)) s"
  echo "$(basename "$deb"):"
  dpkg-deb -c "$deb" | awk '{print "  " $6}'
  # The program, its manual page (compressed, as dh does) and the license.
  for path in ./usr/bin/brindlefetch ./usr/share/man/man1/brindlefetch.1.gz \
    ./usr/share/doc/brindlefetch/copyright; do
    dpkg-deb -c "$deb" | awk '{print $6}' | grep -qxF "$path" ||
      fail "$(basename "$deb") lacks $path"
  done
  # Tags on standard output; standard error only has lintian's own remarks
  # (such as running as root).
  status=0
  # lintian leaves cache files in TMPDIR: keep them in the work directory.
  tags=$(TMPDIR=$work lintian --fail-on error,warning --display-level '>=warning' "$deb" \
    2>"$work/lintian.err") || status=$?
  if [[ $status -ne 0 || -n $tags ]]; then
    fail "lintian (status $status): $tags $(cat "$work/lintian.err")"
  else
    echo "lintian: no error, no warning"
  fi

  if [[ $(id -u) -ne 0 ]]; then
    echo "note: not root: the package is not installed"
  elif dpkg-query -W -f='${Status}' brindlefetch 2>/dev/null | grep -q 'installed'; then
    fail "brindlefetch is already installed here; not touching it"
  else
    installed_here=1
    if ! dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1; then
      cat "$work/dpkg-i.log" >&2
      fail "dpkg -i"
    else
      page=$(man -w brindlefetch 2>&1) || true
      [[ $page == /usr/share/man/man1/brindlefetch.1.gz ]] ||
        fail "man -w brindlefetch: $page"
      [[ $(command -v brindlefetch) == /usr/bin/brindlefetch ]] ||
        fail "brindlefetch on PATH: $(command -v brindlefetch || echo none)"
      status=0
      (cd "$work" && brindlefetch --host=127.0.0.1 --port="$nginx_port" \
        --path=/100k.bin --f_body --output=installed.bin >"$work/run.out" \
        2>&1) || status=$?
      [[ $status -eq 0 ]] || fail "installed program: status $status: $(cat "$work/run.out")"
      cmp "$www/100k.bin" "$work/installed.bin" ||
        fail "installed program: the download differs from 100k.bin"
      echo "installed, manual page $page, downloaded 100k.bin"
    fi
    dpkg -r brindlefetch >"$work/dpkg-r.log" 2>&1 || {
      cat "$work/dpkg-r.log" >&2
      fail "dpkg -r"
    }
    installed_here=0
    if dpkg-query -W -f='${Status}' brindlefetch 2>/dev/null | grep -q 'installed'; then
      fail "brindlefetch still installed after dpkg -r"
    fi
    [[ ! -e /usr/bin/brindlefetch && ! -e /usr/share/man/man1/brindlefetch.1.gz ]] ||
      fail "files left after dpkg -r"
    echo "removed"
  fi
fi

echo "== Windows zips (at ${SECONDS}s)"
packages=$build/packages
if ! JOBS=$jobs bash "$root/scripts/package-windows.sh" "$packages"; then
  fail "scripts/package-windows.sh"
fi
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
  unzip -q -o "$zipfile" -d "$work/$name"
  dir=$work/$name/$folder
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

# release_wine: Wine started on the Windows builds' prefix when they have
# one (the test command's windows stage makes it), else on a new prefix.
release_wine() {
  local windows_wine=${BRINDLEFETCH_WINDOWS_BUILDS:-}/wine
  if [[ -f $windows_wine/prefix/system.reg ]]; then
    wine_use "$windows_wine"
  else
    wine_setup "$work/wine"
  fi
}

exe=$work/win64/brindlefetch-$version-win64/brindlefetch.exe
if [[ -f $exe ]]; then
  echo "== the 64-bit program from its zip, under Wine (at ${SECONDS}s)"
  # The 64-bit loader itself: `wine` may choose a 32-bit one when that is
  # installed too.
  WINE=/usr/lib/wine/wine64
  if ! release_wine; then
    fail "Wine prefix"
  else
    status=0
    (cd "$(dirname "$exe")" && WINE_TIMEOUT=60 wine_run "$work/help.exe.out" ./brindlefetch.exe) ||
      status=$?
    [[ $status -eq 0 ]] || fail "help screen under Wine: status $status"
    "$build/brindlefetch" </dev/null >"$work/help.linux.out"
    cmp "$work/help.linux.out" "$work/help.exe.out" ||
      fail "help screen under Wine differs from the Linux program's"
    [[ ! -s $work/help.exe.out.stderr ]] ||
      fail "help screen under Wine wrote to stderr: $(cat "$work/help.exe.out.stderr")"
    head -n 1 "$work/help.exe.out"
  fi
fi

echo "== the second builds: the same bytes? (at ${SECONDS}s)"
status=0
wait "$second_pid" || status=$?
second_pid=
if [[ $status -ne 0 ]]; then
  tail -n 40 "$work/second.log" >&2
  [[ -f $second.log ]] && tail -n 40 "$second.log" >&2
  fail "the second builds (in $second)"
else
  cat "$work/second.log"
fi
for name in "$deb_name" "$dbgsym_name" "packages/brindlefetch-$version-win32.zip" \
  "packages/brindlefetch-$version-win64.zip"; do
  case $name in
    packages/*) mine=$build/$name ;;
    *) mine=$work/deb/$name ;;
  esac
  # The debugging symbols too: they hold the paths of the build, mapped away.
  if [[ -f $mine && -f $again/$name ]]; then
    same_bytes "$(basename "$name")" "$mine" "$again/$name"
  elif [[ $status -eq 0 ]]; then
    fail "$(basename "$name"): not made by both builds"
  fi
done

if [[ $failures -ne 0 ]]; then
  echo "release checks: $failures failed" >&2
  exit 1
fi
echo "release checks: all passed (${SECONDS}s)"
