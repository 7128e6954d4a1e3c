# Fails when a file of the program under src/, outside src/os/, names a
# platform: a platform's macro (_WIN32, __linux__, ...) or one of its
# headers (<sys/...>, <unistd.h>, <windows.h>, <winsock2.h>, ...). The
# operating-system layer (src/os/) is the only code that may: the rest calls
# the system through os/os.h. The units' tests beside the code (*_test.cc)
# may too, since they drive real sockets, descriptors and processes. CTest
# runs it:
#
#   cmake -DSOURCE_DIR=<the source tree> -P cmake/check-platform-names.cmake
#
# Comments count: a comment that names a platform's header belongs beside the
# code that includes it. Matched without regard to case (<Windows.h>).
set(macro_pattern "_win32|_win64|__mingw32__|__mingw64__|__cygwin__|_msc_ver|\
__linux__|__apple__|__unix__|__freebsd__|__netbsd__|__openbsd__")
set(folder_pattern "sys|arpa|netinet|net|linux|mach")
set(header_pattern "unistd|fcntl|netdb|poll|pthread|dlfcn|termios|spawn|dirent|\
pwd|grp|syslog|signal|windows|winsock|winsock2|ws2tcpip|mswsock|winternl|\
shellapi|io|direct|conio")
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/src/*")
list(FILTER files EXCLUDE REGEX "^src/os/|_test\\.cc$")
if(NOT files)
  message(FATAL_ERROR "no file of the program under ${SOURCE_DIR}/src")
endif()
execute_process(COMMAND grep -n -i -o -E
  "${macro_pattern}|<(${folder_pattern})/|<(${header_pattern})\\.h>" ${files}
  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE found RESULT_VARIABLE status)
if(status EQUAL 0)
  message(FATAL_ERROR "${found}platform names outside src/os/ (FILE:LINE:"
                      "NAME): call the system through os/os.h")
elseif(NOT status EQUAL 1)
  message(FATAL_ERROR "grep failed (status ${status})")
endif()
list(LENGTH files read)
message(STATUS "${read} files under src/ outside src/os/ (tests aside): "
        "no platform named")
