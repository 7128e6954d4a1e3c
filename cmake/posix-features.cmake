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
include(CheckCXXSourceCompiles)

option(BRINDLEFETCH_PORTABLE_POSIX
       "Use the plain POSIX way for every system call that only some systems have (to test those ways on Linux)"
       OFF)

set(BRINDLEFETCH_POSIX_DEFINITIONS "")

# _brindlefetch_posix_feature(NAME SOURCE): SOURCE is a program that builds
# (compiles and links) only where the feature is there.
function(_brindlefetch_posix_feature name source)
  if(BRINDLEFETCH_PORTABLE_POSIX)
    return()
  endif()
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("${source}" BRINDLEFETCH_CHECK_${name})
  if(BRINDLEFETCH_CHECK_${name})
    set(BRINDLEFETCH_POSIX_DEFINITIONS ${BRINDLEFETCH_POSIX_DEFINITIONS}
        BRINDLEFETCH_HAVE_${name} PARENT_SCOPE)
  endif()
endfunction()

_brindlefetch_posix_feature(RECVMMSG "
  #include <sys/socket.h>
  int main() {
    mmsghdr messages[2] = {};
    return recvmmsg(0, messages, 2, MSG_WAITFORONE, nullptr);
  }")
_brindlefetch_posix_feature(MREMAP "
  #include <sys/mman.h>
  int main() {
    return mremap(nullptr, 4096, 8192, MREMAP_MAYMOVE) == MAP_FAILED;
  }")
_brindlefetch_posix_feature(MAP_NORESERVE "
  #include <sys/mman.h>
  int main() { return MAP_NORESERVE; }")
_brindlefetch_posix_feature(MADV_HUGEPAGE "
  #include <sys/mman.h>
  int main() { return madvise(nullptr, 0, MADV_HUGEPAGE); }")
_brindlefetch_posix_feature(SOCK_CLOEXEC "
  #include <sys/socket.h>
  int main() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }")
_brindlefetch_posix_feature(MSG_NOSIGNAL "
  #include <sys/socket.h>
  int main() { return static_cast<int>(send(0, \"\", 0, MSG_NOSIGNAL)); }")

string(REPLACE "BRINDLEFETCH_HAVE_" "" _found "${BRINDLEFETCH_POSIX_DEFINITIONS}")
list(JOIN _found " " _found)
message(STATUS "POSIX layer: the extras it uses (none: plain POSIX only): ${_found}")
