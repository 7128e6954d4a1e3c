#!/usr/bin/env bash
# The Linux programs of other processors on this machine: cross builds with
# Debian's cross compilers for 64-bit ARM (arm64: aarch64, where a char is
# unsigned) and s390x (big-endian: every conversion between host and
# network byte order does something), run through qemu-user. CTest calls
# `build` as a fixture (cmake/test-matrix.cmake, the arm64 and s390x
# labels) and runs each unit test and case itself; by hand:
#
#   scripts/linux-cross-test.sh build DIR arm64|s390x   cross-builds the
#                           program and its unit tests in DIR/arm64 or
#                           DIR/s390x (cmake/linux-aarch64.cmake,
#                           cmake/linux-s390x.cmake)
#   scripts/linux-cross-test.sh unit DIR arm64|s390x [ARGS...]   the unit
#                           tests under qemu-user (GoogleTest's arguments,
#                           and its GTEST_* variables, pass on)
#   scripts/linux-cross-test.sh run arm64|s390x PROGRAM [ARGS...]   runs a
#                           program of that processor here
#   scripts/linux-cross-test.sh --packages     the Debian packages needed
#
# The kernel hands each program to qemu itself (binfmt_misc, which
# scripts/setup-qemu-user.sh sets up, root): a program is started here as
# it is on its own processor, under its own name, and a program started by
# one of them (the unit tests start the program they belong to) runs the
# same way. The aarch64 programs load Debian's arm64 C library and
# libstdc++ (installed by the set-up); the s390x ones those of the cross
# compiler's tree, /usr/s390x-linux-gnu, which qemu takes as the root of
# the dynamic loader and the libraries from QEMU_LD_PREFIX: every command
# here sets it, and so does CTest for the cases (setup-qemu-user.sh says
# why the two differ).
#
# Sourcing the file defines the helpers without running anything.

LINUX_CROSS_TEST_PACKAGES="g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user-static"

# cross_environment arm64|s390x: QEMU_LD_PREFIX as that processor's
# programs need it: none for arm64 (a prefix would mix two builds of the C
# library), the cross compiler's tree for s390x.
cross_environment() {
  case ${1-} in
    arm64) unset QEMU_LD_PREFIX ;;
    s390x) export QEMU_LD_PREFIX=/usr/s390x-linux-gnu ;;
    *)
      echo "linux-cross-test: arm64 or s390x, not ${1-nothing}" >&2
      return 2
      ;;
  esac
}

linux_cross_test_main() {
  local source
  source=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  case ${1-} in
    --packages)
      echo "$LINUX_CROSS_TEST_PACKAGES"
      return 0
      ;;
    run)
      cross_environment "${2-}" || return
      shift 2
      exec "$@"
      ;;
    build | unit) ;;
    *)
      echo "usage: $0 build|unit DIR arm64|s390x | run arm64|s390x PROGRAM [ARGS...] | --packages" >&2
      return 2
      ;;
  esac
  local command=$1 dir
  mkdir -p "$2" || return
  dir=$(cd "$2" && pwd)
  cross_environment "${3-}" || return
  local arch=$3
  shift 3

  case $command in
    build)
      # Its unit tests run through qemu: kernel state that the test command
      # sets up; here only whether it is in place.
      bash "$source/scripts/setup-qemu-user.sh" --check || return
      local toolchain=linux-aarch64.cmake
      [[ $arch == s390x ]] && toolchain=linux-s390x.cmake
      # shellcheck source=scripts/windows-test.sh
      . "$source/scripts/windows-test.sh" || return
      cross_build "$source" "$dir/$arch" "$toolchain" \
        -DBRINDLEFETCH_TESTS=ON -DBRINDLEFETCH_WERROR=ON \
        -- brindlefetch brindlefetch_tests
      ;;
    unit)
      # stdin on /dev/null, as for the native unit tests under CTest.
      "$dir/$arch/brindlefetch_tests" --gtest_brief=1 "$@" </dev/null
      ;;
  esac
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -u -o pipefail
  linux_cross_test_main "$@"
fi
