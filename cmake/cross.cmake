# Cross-compiles the program and its tests with Debian's cross compiler for
# the target BRINDLEFETCH_TARGET names: a Linux triple (aarch64-linux-gnu,
# g++-aarch64-linux-gnu) or a MinGW-w64 one (x86_64-w64-mingw32,
# g++-mingw-w64-x86-64-posix: the posix thread model, the one GoogleTest
# needs). Use:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake \
#     -DBRINDLEFETCH_TARGET=aarch64-linux-gnu
# cmake/lanes.txt names the targets the test matrix builds.
if(NOT BRINDLEFETCH_TARGET)
  message(FATAL_ERROR "cmake/cross.cmake: give -DBRINDLEFETCH_TARGET=TRIPLE")
endif()
# The checks' own projects read this file again, with this setting.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRINDLEFETCH_TARGET)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${BRINDLEFETCH_TARGET})
if(BRINDLEFETCH_TARGET MATCHES "mingw")
  set(CMAKE_SYSTEM_NAME Windows)
  set(suffix -posix)
  set(CMAKE_RC_COMPILER ${BRINDLEFETCH_TARGET}-windres)
  # Static C and C++ run-times and winpthread: the .exe needs no DLL beyond
  # those of Windows itself.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
else()
  set(CMAKE_SYSTEM_NAME Linux)
endif()
set(CMAKE_C_COMPILER ${BRINDLEFETCH_TARGET}-gcc${suffix})
set(CMAKE_CXX_COMPILER ${BRINDLEFETCH_TARGET}-g++${suffix})

# Libraries and headers come from the target's tree only; programs run at
# build time are the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${BRINDLEFETCH_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
