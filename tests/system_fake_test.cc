// The connection sequence and the writes to standard output over a system
// that answers as told: this test binary puts its own connect,
// gethostbyname and write in front of the C library's (the program's
// library is linked into it, so its calls land here). Each passes every
// call on unchanged unless a test has asked otherwise, so the other tests in
// the binary see the real system.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/connect.h"
#include "net/internet_address.h"
#include "net/internet_host.h"
#include "runtime/console.h"
#include "runtime/failure.h"
#include "runtime/frame.h"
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

// The descriptor whose next writes move nothing, as a device that accepts
// no byte answers (-1: none), and how many of them do (-1: every one).
std::atomic<int> refusingDescriptor{-1};
std::atomic<int> refusedWrites{0};

extern "C" ssize_t write(int fd, const void* data, size_t count) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write real = nextDefinition<Write>("write");
  if (fd == refusingDescriptor.load()) {
    for (int left = refusedWrites.load(); left != 0;) {
      if (left < 0 || refusedWrites.compare_exchange_weak(left, left - 1))
        return 0;
    }
  }
  return real(fd, data, count);
}

// Names the fake resolver answers itself (under .test, which no real
// resolver answers), with the answer's IPv4 addresses in network order.
struct FakeAnswer {
  const char* name;
  std::vector<std::uint32_t> addresses;
};
const std::vector<FakeAnswer>& fakeAnswers() {
  static const std::vector<FakeAnswer> answers = {
      // An answer that names the host but carries no address.
      {"no-address.test", {}},
      {"one-address.test", {htonl(0x7F000001)}},
      {"two-addresses.test", {htonl(0x0A000007), htonl(0x7F000001)}},
  };
  return answers;
}

extern "C" struct hostent* gethostbyname(const char* name) {
  using Lookup = struct hostent* (*)(const char*);
  static const Lookup real = nextDefinition<Lookup>("gethostbyname");
  ++lookupCalls;
  for (const FakeAnswer& answer : fakeAnswers()) {
    if (std::strcmp(name, answer.name) != 0)
      continue;
    // Shared storage, as the real resolver's is.
    static std::vector<std::uint32_t> addresses;
    static std::vector<char*> list;
    static char* noAliases[] = {nullptr};
    static hostent entry;
    addresses = answer.addresses;
    list.clear();
    for (std::uint32_t& a : addresses)
      list.push_back(reinterpret_cast<char*>(&a));
    list.push_back(nullptr);
    entry.h_name = const_cast<char*>(answer.name);
    entry.h_aliases = noAliases;
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = list.data();
    return &entry;
  }
  return real(name);
}

namespace brindlefetch {
namespace {

using test::Action;
using test::failureOf;
using test::ScriptServer;

// Sets the fakes for one test and puts them back to passing calls on.
class FakeSystemTest : public testing::Test {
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

// Answers of the resolver as given: an answer without a single address
// resolves to nothing, as an unknown name does; otherwise its first address
// is taken.
TEST_F(FakeSystemTest, ResolverAnswers) {
  struct Case {
    const char* name;
    std::uint32_t address;  // host order; 0: unresolved
  };
  const Case cases[] = {
      {"no-address.test", 0},
      {"one-address.test", 0x7F000001},
      {"two-addresses.test", 0x0A000007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lookupCalls = 0;
    if (c.address == 0) {
      const std::string unresolved =
          "brindlefetch.net.AddressException: Unable to resolve host '" +
          std::string(c.name) + "'";
      EXPECT_EQ(unresolved, failureOf<AddressException>(
                                [&] { InternetAddress address(c.name, 80); }));
      // The name is known, so the attempt fails on its address.
      EXPECT_EQ(unresolved,
                failureOf<Exception>([&] { connectToHost(c.name, 80, 0); }));
      EXPECT_EQ(0, connectCalls.load());
    } else {
      const InternetAddress address(c.name, 80);
      EXPECT_EQ(htonl(c.address), address.networkAddress());
    }
    EXPECT_LE(1, lookupCalls.load());
  }
}

// A write to standard output that moves nothing (a device that takes no
// byte) is a failure, ENOSPC, "No space left on device", and never passes
// for a success that drops the bytes. A text whose hand-over fails is
// reported; the buffer's hand-over at a line's end or at the end of the run
// is not; either way the status is 1. Each program runs in the frame of a
// child process of its own, with standard output on a file: the process's
// text stream keeps its first failure for the rest of the run.
using RefusedWriteTest = test::TempDirTest;

struct FrameOutcome {
  int status;  // the child's exit status; -1: it did not exit in time
  std::string out;
};

// Runs `programMain` in the frame of a child process whose standard output
// is the file at `path`, the first `refused` writes to it (-1: every write)
// moving nothing.
FrameOutcome runRefused(const std::filesystem::path& path, int refused,
                        MainFunction programMain) {
  // What this process still holds for its standard output goes there now,
  // not into the child's file.
  standardOutput().flush();
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
      ::_exit(100);
    ::close(fd);
    refusedWrites = refused;
    refusingDescriptor = STDOUT_FILENO;
    std::string name = "bf";
    char* argv[] = {name.data(), nullptr};
    ::_exit(runFrame(1, argv, programMain));
  }
  if (child < 0)
    return {-1, "no fork"};
  const auto deadline = std::chrono::steady_clock::now() + test::kSocketWait;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return {-1, test::readFile(path)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          test::readFile(path)};
}

TEST_F(RefusedWriteTest, WriteThatMovesNothingFailsTheRun) {
  struct Case {
    const char* name;
    int refused;
    MainFunction programMain;
    FrameOutcome expected;
  };
  // A line, handed over as it is written; a body longer than the buffer,
  // whose first block is handed over while it is stored.
  const MainFunction line = [](const std::vector<std::string>&) {
    writeLine({"HTTP/1.1 200 OK"});
    return 0;
  };
  const MainFunction body = [](const std::vector<std::string>&) {
    writeText({std::string(TextStream::kBufferSize + 10, 'b')});
    return 0;
  };
  const std::string report =
      "brindlefetch.runtime.StdioException: No space left on device\n";
  const Case cases[] = {
      {"a line, its one write refused", 1, line, {1, ""}},
      {"a line, every write refused", -1, line, {1, ""}},
      {"a body, its first write refused", 1, body, {1, report}},
      // The report meets the same device.
      {"a body, every write refused", -1, body, {1, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameOutcome got = runRefused(dir_ / "out", c.refused, c.programMain);
    EXPECT_EQ(c.expected.status, got.status);
    EXPECT_EQ(c.expected.out, got.out);
  }
}

}  // namespace
}  // namespace brindlefetch
