# Cross-compiles the Linux program and its tests for s390x (big-endian) with
# Debian's cross compiler (g++-s390x-linux-gnu), against the C library and
# libstdc++ of its tree, /usr/s390x-linux-gnu. The programs run on this
# machine through qemu-user, with the same tree at run time
# (QEMU_LD_PREFIX): scripts/setup-qemu-user.sh,
# scripts/linux-cross-test.sh. Use:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/linux-s390x.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(BRINDLEFETCH_LINUX_TARGET s390x-linux-gnu)
set(CMAKE_C_COMPILER ${BRINDLEFETCH_LINUX_TARGET}-gcc)
set(CMAKE_CXX_COMPILER ${BRINDLEFETCH_LINUX_TARGET}-g++)

# Libraries and headers come from the target's tree only; programs run at
# build time are the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${BRINDLEFETCH_LINUX_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
