#!/usr/bin/env bash
# The Linux programs of other processors on this machine: cross builds with
# Debian's cross compilers for 64-bit ARM (arm64: aarch64, where a char is
# unsigned) and s390x (big-endian: every conversion between host and
# network byte order does something), run through qemu-user. CTest calls
# each command as a test or a fixture (cmake/test-matrix.cmake, the arm64
# and s390x labels); by hand they run the same way:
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
#   scripts/linux-cross-test.sh deb-setup     what the arm64 Debian package's
#                           cross build needs (root): crossbuild-essential-arm64,
#                           and Debian's arm64 C library and libstdc++ (the
#                           arm64 architecture for dpkg), whose symbols files
#                           the package takes its dependencies from
#   scripts/linux-cross-test.sh --packages     the Debian packages needed
#
# The kernel hands each program to qemu itself (binfmt_misc, which
# scripts/setup-qemu-user.sh sets up, root): a program is started here as
# it is on its own processor, under its own name, and a program started by
# one of them (the unit tests start the program they belong to) runs the
# same way. The programs are linked dynamically against the C library and
# libstdc++ of the cross compiler's tree, /usr/<triple>, which qemu takes
# as the root of the dynamic loader and the libraries from QEMU_LD_PREFIX:
# every command here sets it, and so does CTest for the cases.
#
# Sourcing the file defines the helpers without running anything.

LINUX_CROSS_TEST_PACKAGES="g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user-static"

# cross_triple arm64|s390x: the GNU triple of the cross compiler's tree.
cross_triple() {
  case ${1-} in
    arm64) echo aarch64-linux-gnu ;;
    s390x) echo s390x-linux-gnu ;;
    *)
      echo "linux-cross-test: arm64 or s390x, not ${1-nothing}" >&2
      return 2
      ;;
  esac
}

# cross_environment arm64|s390x: exports QEMU_LD_PREFIX for that processor.
cross_environment() {
  local triple
  triple=$(cross_triple "$1") || return
  export QEMU_LD_PREFIX=/usr/$triple
}

# arm64_deb_setup: the packages of deb-setup, and the architecture first.
arm64_deb_setup() {
  local source=$1
  # shellcheck source=scripts/lib.sh
  . "$source/scripts/lib.sh" || return
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    [[ $(id -u) -eq 0 ]] || {
      echo "linux-cross-test: the arm64 architecture is not added to dpkg (run as root: dpkg --add-architecture arm64)" >&2
      return 1
    }
    echo "linux-cross-test: adding the arm64 architecture"
    dpkg --add-architecture arm64 || return
  fi
  install_packages crossbuild-essential-arm64 libc6:arm64 libstdc++6:arm64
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
    deb-setup)
      arm64_deb_setup "$source"
      return
      ;;
    build | unit) ;;
    *)
      echo "usage: $0 build|unit DIR arm64|s390x | run arm64|s390x PROGRAM [ARGS...] | deb-setup | --packages" >&2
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
