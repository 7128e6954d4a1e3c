# Cross-compiles the Linux program and its tests for 64-bit ARM (aarch64) with
# Debian's cross compiler (g++-aarch64-linux-gnu), against the C library and
# libstdc++ of its tree, /usr/aarch64-linux-gnu. The programs run on this
# machine through qemu-user, with Debian's arm64 C library and
# libstdc++ at run time: scripts/setup-qemu-user.sh,
# scripts/linux-cross-test.sh. Use:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-aarch64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BRINDLEFETCH_LINUX_TARGET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
