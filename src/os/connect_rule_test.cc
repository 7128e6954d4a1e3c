// Which failed connect a socket takes as connected, on each platform layer:
// only Windows' "would block" (10035), never anything on POSIX, where a
// blocking connect that fails has not connected.
#include <gtest/gtest.h>

#include "os/os.h"

namespace brindlefetch {
namespace {

TEST(ConnectResult, OnlyWindowsWouldBlockCountsAsConnected) {
  struct Case {
    int code;
    bool onWindows;
  };
  // 11: EAGAIN on Linux and in Windows' C library; 115: EINPROGRESS on
  // Linux; 10035, 10036, 10061: WSAEWOULDBLOCK, WSAEINPROGRESS,
  // WSAECONNREFUSED.
  const Case cases[] = {{11, false},   {115, false},   {111, false},
                        {10035, true}, {10036, false}, {10061, false},
                        {0, false}};
#ifdef _WIN32
  constexpr bool kWindows = true;
#else
  constexpr bool kWindows = false;
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(kWindows && c.onWindows, os::countsAsConnected(c.code));
  }
}

}  // namespace
}  // namespace brindlefetch
