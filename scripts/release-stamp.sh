# shellcheck shell=bash
# What a release is stamped with: its version and its time. Source it; it
# defines functions only.

# built_version BUILD_DIR: prints the program's version as the CMake build
# in BUILD_DIR has it: the project's version (project(... VERSION) in
# CMakeLists.txt), which configuring wrote into options/version.h there.
built_version() {
  local header=$1/generated/options/version.h version
  version=$(sed -n 's/^#define BRINDLEFETCH_VERSION "\(.*\)"$/\1/p' \
    "$header" 2>/dev/null)
  if [ -z "$version" ]; then
    echo "no version in $header: is $1 a configured build of this tree?" >&2
    return 1
  fi
  echo "$version"
}

# release_date SOURCE_DIR: exports SOURCE_DATE_EPOCH, the time every file a
# release build writes carries, so that the same sources packaged twice give
# the same bytes. Kept when it is set; otherwise the time of the last commit
# when SOURCE_DIR is a git checkout, and else (a tree without history, such
# as one git archive made) the date of debian/changelog's latest entry, the
# time the Debian package takes its own from. Fails when there is neither.
release_date() {
  local source=$1 top
  if [ -z "${SOURCE_DATE_EPOCH-}" ]; then
    # Only the checkout's own history: a tree unpacked inside another
    # checkout (a build directory) must not take that one's commit.
    top=$(git -C "$source" rev-parse --show-toplevel 2>/dev/null || true)
    if [ -n "$top" ] && [ "$(cd "$top" && pwd -P)" = "$(cd "$source" && pwd -P)" ]; then
      SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct 2>/dev/null || true)
    fi
  fi
  if [ -z "${SOURCE_DATE_EPOCH-}" ] && [ -f "$source/debian/changelog" ]; then
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$source/debian/changelog" \
      -STimestamp 2>/dev/null || true)
  fi
  if [ -z "${SOURCE_DATE_EPOCH-}" ]; then
    echo "no SOURCE_DATE_EPOCH, no commit and no debian/changelog date to take it from" >&2
    return 1
  fi
  export SOURCE_DATE_EPOCH
}
