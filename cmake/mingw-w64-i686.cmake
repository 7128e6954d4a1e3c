# Cross-compiles the Windows 32-bit console program with MinGW-w64 (Debian's
# g++-mingw-w64-i686-posix; the posix thread model is the one GoogleTest
# needs). Use: cmake -S . -B build-win32 \
#   -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(BRINDLEFETCH_MINGW_TARGET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${BRINDLEFETCH_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRINDLEFETCH_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${BRINDLEFETCH_MINGW_TARGET}-windres)

# Libraries and headers come from the target's tree only; programs run at
# build time are the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${BRINDLEFETCH_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C and C++ run-times and winpthread: the .exe needs no DLL beyond
# those of Windows itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
