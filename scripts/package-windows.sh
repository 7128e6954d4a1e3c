#!/usr/bin/env bash
# Makes the Windows downloads with MinGW-w64:
#   brindlefetch-<version>-win32.zip and brindlefetch-<version>-win64.zip
# each holding one folder brindlefetch-<version>-winNN/ with the statically
# linked program (brindlefetch.exe, no DLL beyond Windows' own), LICENSE.txt,
# README.txt (how to run it from a command prompt) and brindlefetch.txt (the
# manual page as plain text), the text files with CR LF line ends.
#
#   scripts/package-windows.sh [OUT_DIR]     default: build-package
#
# The zips are the rows of cmake/lanes.txt with `release zip NAME`, each
# cross-built for its lane's target. OUT_DIR also receives the cross builds
# (build-NAME/) and the folders the zips are made from (stage/). With
# BRINDLEFETCH_WINDOWS_BUILDS set to a test build's folder, the programs come
# from its lanes' builds (LANE/), brought up to date, instead of new ones.
# Needs the lanes' packages (scripts/setup.sh wine64 wine32 release).
#
# The zips are the same byte for byte whenever and wherever the same sources
# are packaged: every entry has the time SOURCE_DATE_EPOCH (default: the time
# of the last commit, or in a tree without history such as a source tarball,
# the date of debian/changelog's latest entry; see release_date in
# scripts/release-stamp.sh), fixed permissions, and the entries are in name
# order. The version in their names is the project's, as the builds have it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-package}
mkdir -p "$out"
out=$(cd "$out" && pwd)
# shellcheck source=scripts/release-stamp.sh
. "$root/scripts/release-stamp.sh"
# shellcheck source=scripts/lanes.sh
. "$root/scripts/lanes.sh"

release_date "$root" || exit 1

# to_crlf: standard input to standard output with CR LF line ends.
to_crlf() {
  sed 's/\r$//; s/$/\r/'
}

# readme NAME: the zip's README.txt (scripts/windows-readme.txt). Only the
# 32-bit program has a copy of its command line it cannot blank: its README
# adds README.md's section on that, as plain text under its title
# underlined. Fails when README.md has no such section.
readme() {
  local title="User names and passwords on 64-bit Windows" section=
  if [[ $1 == win32 ]]; then
    section=$(awk -v title="### $title" '$0 == title { on = 1; next } on && /^#/ { exit } on' \
      "$root/README.md" | sed 's/`//g; /./,$!d')
    [[ -n $section ]] || {
      echo "README.md has no section \"### $title\"" >&2
      return 1
    }
    section=$(printf '%s\n%s\n%s' "$title" "${title//?/-}" "$section")
  fi
  VERSION=$version NAME=$1 SECTION=$section awk '{
      gsub(/@VERSION@/, ENVIRON["VERSION"]); gsub(/@NAME@/, ENVIRON["NAME"]) }
    $0 == "@CREDENTIALS@" { if (ENVIRON["SECTION"] != "") print "\n" ENVIRON["SECTION"]; next }
    { print }' "$root/scripts/windows-readme.txt"
}

for lane in $(lanes_with release zip); do
  name=$(lane_field "$lane" release | tail -n 1)
  triple=$(lane_field "$lane" target)
  builds=${BRINDLEFETCH_WINDOWS_BUILDS:-}
  if [[ -n $builds && -f $builds/$lane/CMakeCache.txt ]]; then
    echo "== $name: the build in $builds/$lane"
    built=$builds/$lane
    cmake --build "$built" --target brindlefetch -j "${JOBS:-$(nproc)}" \
      >"$out/build-$name.log" 2>&1
  else
    echo "== $name: cross build"
    built=$out/build-$name
    bash "$root/scripts/build-tree.sh" "$built" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/cross.cmake" -DBRINDLEFETCH_TARGET="$triple" \
      -DBRINDLEFETCH_TESTS=OFF -- brindlefetch >"$out/build-$name.log" 2>&1
  fi || {
    tail -n 40 "$out/build-$name.log" >&2
    exit 1
  }
  version=$(built_version "$built") || exit 1

  folder=brindlefetch-$version-$name
  stage=$out/stage/$folder
  rm -rf "$stage"
  mkdir -p "$stage"
  "$triple-strip" -o "$stage/brindlefetch.exe" "$built/brindlefetch.exe"
  to_crlf <"$root/LICENSE" >"$stage/LICENSE.txt"
  readme "$name" | to_crlf >"$stage/README.txt"
  mandoc -T ascii -O width=78 "$root/brindlefetch.1" | col -bx |
    to_crlf >"$stage/brindlefetch.txt"

  chmod 0755 "$stage" "$stage/brindlefetch.exe"
  chmod 0644 "$stage/LICENSE.txt" "$stage/README.txt" "$stage/brindlefetch.txt"
  touch -d "@$SOURCE_DATE_EPOCH" "$stage" "$stage"/*

  zipfile=$out/$folder.zip
  rm -f "$zipfile"
  # Names from a sorted list, not in the order the file system lists them;
  # -X leaves out the owner and the extra time fields. A zip's times are
  # local times: in UTC they do not depend on the machine's time zone.
  (cd "$out/stage" && find "$folder" | LC_ALL=C sort |
    TZ=UTC zip -q -X -@ "$zipfile")
  echo "$zipfile"
done
