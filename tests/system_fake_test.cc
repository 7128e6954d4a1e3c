// The connection sequence over a system that answers as told: this test
// binary puts its own connect and gethostbyname in front of the C library's
// (the program's library is linked into it, so its calls land here). Both
// pass every call on unchanged unless a test has asked otherwise, so the
// other tests in the binary see the real system.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "net/connect.h"
#include "net/internet_host.h"
#include "runtime/failure.h"
#include "script_server.h"
#include "test_util.h"

namespace {

// How many of the next connects fail at once, and with which errno.
std::atomic<int> failingConnects{0};
std::atomic<int> failingErrno{0};
std::atomic<int> connectCalls{0};
std::atomic<int> lookupCalls{0};

template <typename Function>
Function nextDefinition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int connect(int fd, const struct sockaddr* address,
                       socklen_t length) {
  using Connect = int (*)(int, const struct sockaddr*, socklen_t);
  static const Connect real = nextDefinition<Connect>("connect");
  ++connectCalls;
  for (int left = failingConnects.load(); left > 0;) {
    if (failingConnects.compare_exchange_weak(left, left - 1)) {
      errno = failingErrno.load();
      return -1;
    }
  }
  return real(fd, address, length);
}

extern "C" struct hostent* gethostbyname(const char* name) {
  using Lookup = struct hostent* (*)(const char*);
  static const Lookup real = nextDefinition<Lookup>("gethostbyname");
  ++lookupCalls;
  return real(name);
}

namespace brindlefetch {
namespace {

using testing::Action;
using testing::failureOf;
using testing::ScriptServer;

// Sets the fakes for one test and puts them back to passing calls on.
class FakeSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connectCalls = 0;
    lookupCalls = 0;
  }
  void TearDown() override { failingConnects = 0; }

  static void failNextConnects(int count, int code) {
    failingErrno = code;
    failingConnects = count;
  }
};

// A blocking connect that fails is a failed attempt, whatever the code:
// EAGAIN (no free entries in the routing cache) is not taken as connected,
// and the next attempt is made.
TEST_F(FakeSystemTest, FailedConnectIsAFailedAttempt) {
  struct Case {
    const char* name;
    int code;
  };
  const Case cases[] = {{"EAGAIN", EAGAIN},
                        {"EWOULDBLOCK", EWOULDBLOCK},
                        {"EINPROGRESS", EINPROGRESS},
                        {"ECONNREFUSED", ECONNREFUSED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connectCalls = 0;
    // Two failures, then the real connect: the third attempt connects.
    ScriptServer server({Action::close()});
    failNextConnects(2, c.code);
    std::unique_ptr<TcpSocket> socket =
        connectToHost("127.0.0.1", server.port(), 2);
    ASSERT_NE(nullptr, socket);
    EXPECT_EQ(3, connectCalls.load());
    socket.reset();
    EXPECT_TRUE(server.waitUntilDone());
    EXPECT_EQ(1u, server.connectionsAccepted());

    // With no retry left the run fails.
    connectCalls = 0;
    failNextConnects(1, c.code);
    EXPECT_EQ("brindlefetch.runtime.Exception: can't connect.",
              failureOf<Exception>(
                  [&] { connectToHost("127.0.0.1", server.port(), 0); }));
    EXPECT_EQ(1, connectCalls.load());
  }
}

// An empty host name is unknown without asking the resolver, which on some
// systems answers it with the local machine.
TEST_F(FakeSystemTest, EmptyHostIsNeverLookedUp) {
  InternetHost host;
  host.officialName = "before";
  EXPECT_FALSE(host.lookupByName(""));
  EXPECT_EQ("before", host.officialName);
  EXPECT_EQ("brindlefetch.runtime.Exception: host or IP ?",
            failureOf<Exception>([] { connectToHost("", 80, 2); }));
  EXPECT_EQ(0, lookupCalls.load());
  EXPECT_EQ(0, connectCalls.load());

  // The fake does see the lookups that are made.
  EXPECT_FALSE(host.lookupByName("no-such-host.invalid"));
  EXPECT_EQ(1, lookupCalls.load());
}

}  // namespace
}  // namespace brindlefetch
