# What the POSIX layer (src/os/os_posix.cc) may use beyond plain POSIX,
# each checked on the system at hand, as leveldb checks fdatasync. A feature
# found adds BRINDLEFETCH_HAVE_<NAME> to BRINDLEFETCH_POSIX_DEFINITIONS; one
# not found leaves the layer on its plain POSIX way:
#
#   RECVMMSG        recvmmsg with MSG_WAITFORONE: a batch of receives in one
#                   call (Linux). Without: one receive a call.
#   MREMAP          mremap with MREMAP_MAYMOVE: a body store that outgrows its
#                   place moves without a copy (Linux). Without: it is copied.
#   MAP_NORESERVE   reserved address space is not counted against the commit
#                   limit. Without: the mapping is made without the flag.
#   MADV_HUGEPAGE   a body store in huge pages. Without: in ordinary pages.
#   SOCK_CLOEXEC    a socket closed on exec from the start. Without:
#                   socket() and then fcntl(FD_CLOEXEC).
#   MSG_NOSIGNAL    a send that never raises SIGPIPE. Without: SO_NOSIGPIPE
#                   where the system has it, and in any case the process
#                   ignores SIGPIPE from its start.
#
# BRINDLEFETCH_PORTABLE_POSIX forces every plain way for a whole build: the
# portable label of the tests runs such a build on a system that has the
# extras.
include(CheckCXXSymbolExists)

option(BRINDLEFETCH_PORTABLE_POSIX
       "Use the plain POSIX way for every system call that only some systems have (to test those ways on Linux)"
       OFF)

set(BRINDLEFETCH_POSIX_DEFINITIONS "")

# _brindlefetch_posix_feature(NAME HEADER SYMBOL...): the feature is there
# when HEADER declares every SYMBOL (a function that links, or a macro).
function(_brindlefetch_posix_feature name header)
  if(BRINDLEFETCH_PORTABLE_POSIX)
    return()
  endif()
  set(CMAKE_REQUIRED_QUIET ON)
  foreach(symbol ${ARGN})
    check_cxx_symbol_exists(${symbol} ${header} BRINDLEFETCH_HAS_${symbol})
    if(NOT BRINDLEFETCH_HAS_${symbol})
      return()
    endif()
  endforeach()
  set(BRINDLEFETCH_POSIX_DEFINITIONS ${BRINDLEFETCH_POSIX_DEFINITIONS}
      BRINDLEFETCH_HAVE_${name} PARENT_SCOPE)
endfunction()

_brindlefetch_posix_feature(RECVMMSG sys/socket.h recvmmsg MSG_WAITFORONE)
_brindlefetch_posix_feature(MREMAP sys/mman.h mremap MREMAP_MAYMOVE)
_brindlefetch_posix_feature(MAP_NORESERVE sys/mman.h MAP_NORESERVE)
_brindlefetch_posix_feature(MADV_HUGEPAGE sys/mman.h madvise MADV_HUGEPAGE)
_brindlefetch_posix_feature(SOCK_CLOEXEC sys/socket.h SOCK_CLOEXEC)
_brindlefetch_posix_feature(MSG_NOSIGNAL sys/socket.h MSG_NOSIGNAL)

string(REPLACE "BRINDLEFETCH_HAVE_" "" _found "${BRINDLEFETCH_POSIX_DEFINITIONS}")
list(JOIN _found " " _found)
message(STATUS "POSIX layer: the extras it uses (none: plain POSIX only): ${_found}")
