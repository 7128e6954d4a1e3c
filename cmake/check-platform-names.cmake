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
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "give -DSOURCE_DIR=...")
endif()
set(macros _win32 _win64 __mingw32__ __mingw64__ __cygwin__ _msc_ver
    __linux__ __apple__ __unix__ __freebsd__ __netbsd__ __openbsd__)
set(header_folders sys arpa netinet net linux mach)
set(headers unistd fcntl netdb poll pthread dlfcn termios spawn dirent pwd
    grp syslog signal windows winsock winsock2 ws2tcpip mswsock winternl
    shellapi io direct conio)
list(JOIN macros "|" macro_pattern)
list(JOIN header_folders "|" folder_pattern)
list(JOIN headers "|" header_pattern)
set(pattern
    "${macro_pattern}|<(${folder_pattern})/|<(${header_pattern})\\.h>")

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/src/*")
set(read 0)
set(found 0)
foreach(file IN LISTS files)
  if(file MATCHES "^src/os/" OR file MATCHES "_test\\.cc$")
    continue()
  endif()
  math(EXPR read "${read} + 1")
  file(READ "${SOURCE_DIR}/${file}" text)
  string(TOLOWER "${text}" rest)
  # Each match in turn, in the lowered text; `offset` is where `rest` starts
  # in both, for the name as the file spells it.
  set(line 1)
  set(offset 0)
  while(rest MATCHES "${pattern}")
    string(FIND "${rest}" "${CMAKE_MATCH_0}" at)
    string(LENGTH "${CMAKE_MATCH_0}" length)
    string(SUBSTRING "${rest}" 0 ${at} before)
    string(REGEX MATCHALL "\n" breaks "${before}")
    list(LENGTH breaks count)
    math(EXPR line "${line} + ${count}")
    math(EXPR offset "${offset} + ${at}")
    string(SUBSTRING "${text}" ${offset} ${length} name)
    message(SEND_ERROR "${file}:${line}: names a platform (${name}); "
                       "only src/os/ may")
    math(EXPR found "${found} + 1")
    math(EXPR offset "${offset} + ${length}")
    math(EXPR at "${at} + ${length}")
    string(SUBSTRING "${rest}" ${at} -1 rest)
  endwhile()
endforeach()
if(read EQUAL 0)
  message(FATAL_ERROR "no file of the program under ${SOURCE_DIR}/src")
endif()
if(found GREATER 0)
  message(FATAL_ERROR "${found} platform names outside src/os/: call the "
                      "system through os/os.h")
endif()
message(STATUS "${read} files under src/ outside src/os/ (tests aside): "
        "no platform named")
