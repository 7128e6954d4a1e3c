# What the Linux cross toolchains share: included by linux-aarch64.cmake and
# linux-s390x.cmake once they have named the processor and the target
# triple (BRINDLEFETCH_LINUX_TARGET), whose Debian cross compiler builds.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${BRINDLEFETCH_LINUX_TARGET}-gcc)
set(CMAKE_CXX_COMPILER ${BRINDLEFETCH_LINUX_TARGET}-g++)

# Libraries and headers come from the target's tree only; programs run at
# build time are the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${BRINDLEFETCH_LINUX_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
