// The POSIX layer's promises that hold whichever way the system keeps them:
// the build's own feature (SOCK_CLOEXEC, MSG_NOSIGNAL, mremap) or the plain
// POSIX way that stands in for it (BRINDLEFETCH_PORTABLE_POSIX builds those).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "os/os.h"

namespace brindlefetch {
namespace {

TEST(PosixLayer, SocketsAreClosedOnExec) {
  const os::SocketHandle s = os::createTcpSocket();
  ASSERT_NE(os::kInvalidSocket, s) << std::strerror(errno);
  const int flags = ::fcntl(static_cast<int>(s), F_GETFD);
  os::closeSocket(s);
  ASSERT_NE(-1, flags);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

// A send to a connection whose other end has gone fails with EPIPE once the
// process is prepared; it never ends the process by SIGPIPE. Run in a child
// process whose SIGPIPE starts with its default action (death).
TEST(PosixLayer, SendToAClosedConnectionFailsWithoutASignal) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    os::prepareProcess();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
      ::_exit(2);
    ::close(ends[1]);
    const long sent = os::sendBytes(ends[0], "x", 1);
    ::_exit(sent == -1 && os::lastError() == EPIPE ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_FALSE(WIFSIGNALED(status))
      << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status;
}

// A store that outgrows its reservation keeps its bytes: moved with them
// where the system moves pages, or left where it was (shrunk to the used
// part) for the caller to copy. The used part spans more than one unit, the
// size from which the store asks for huge pages: the advice must not split
// it into mappings that cannot move as one.
TEST(PosixLayer, MovedAddressSpaceKeepsItsBytes) {
  constexpr std::size_t kUnit = os::kAddressSpaceUnit;
  constexpr std::size_t kUsed = 3 * kUnit;
  std::uint8_t* const base = os::reserveAddressSpace(4 * kUnit);
  ASSERT_NE(nullptr, base);
  // Committed as a store grows: its first unit, then more.
  ASSERT_TRUE(os::commitAddressSpace(base, kUnit / 2, 4 * kUnit));
  ASSERT_TRUE(os::commitAddressSpace(base, kUsed, 4 * kUnit));
  const auto pattern = [](std::size_t i) {
    return static_cast<std::uint8_t>(i * 7 + i / 4096);
  };
  for (std::size_t i = 0; i < kUsed; ++i) base[i] = pattern(i);

  std::size_t reserved = 4 * kUnit;
  std::uint8_t* const moved =
      os::moveAddressSpace(base, kUsed, &reserved, 8 * kUnit);
#ifdef BRINDLEFETCH_HAVE_MREMAP
  ASSERT_NE(nullptr, moved) << "mremap is there: the pages move";
#else
  ASSERT_EQ(nullptr, moved) << "no mremap: the caller copies";
#endif
  std::uint8_t* const kept = moved != nullptr ? moved : base;
  if (moved != nullptr) {
    EXPECT_GE(reserved, 8 * kUnit);
    // The room beyond the moved bytes can be made writable.
    ASSERT_TRUE(os::commitAddressSpace(kept, 8 * kUnit, reserved));
    kept[8 * kUnit - 1] = 1;
  } else {
    EXPECT_EQ(kUsed, reserved) << "the unused rest goes back first";
  }
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < kUsed; ++i) wrong += kept[i] != pattern(i);
  EXPECT_EQ(0u, wrong);
  os::releaseAddressSpace(kept, reserved);
}

}  // namespace
}  // namespace brindlefetch
