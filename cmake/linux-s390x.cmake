# Cross-compiles the Linux program and its tests for s390x (big-endian) with
# Debian's cross compiler (g++-s390x-linux-gnu), against the C library and
# libstdc++ of its tree, /usr/s390x-linux-gnu. The programs run on this
# machine through qemu-user, with the same tree at run time
# (QEMU_LD_PREFIX): scripts/setup-qemu-user.sh,
# scripts/linux-cross-test.sh. Use:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/linux-s390x.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(BRINDLEFETCH_LINUX_TARGET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
