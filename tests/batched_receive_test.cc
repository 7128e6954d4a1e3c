// Batched receives as systems and emulators serve them: this test binary puts
// its own recvmmsg in front of the C library's (the program's library is
// linked into it, so its calls land here). Asked to, it fails with a code,
// as a seccomp filter, an old kernel or an emulator that lacks the call
// would: the program must then receive plainly for the rest of its run, and
// still store every byte. Or it makes the batch a loop of single receives
// that drops a failure met after the first, as qemu-user does: a reset
// after data must still fail the download. It passes every call on
// unchanged unless a test has asked otherwise, so the other tests in the
// binary see the real system.
//
// Each case runs the download in a child process of its own: the program
// keeps what it learnt about the system for the rest of its run, and each case
// starts from a program that has learnt nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/main.h"
#include "runtime/failure.h"
#include "script_server.h"
#include "test_util.h"

namespace {

// The code the next recvmmsg calls fail with; 0: the real call.
std::atomic<int> refusal{0};
// Batches as a loop of receives that loses a later failure (qemu-user).
std::atomic<bool> loopOfReceives{false};
std::atomic<int> batchCalls{0};

// qemu-user's recvmmsg: one recvmsg per message, the later ones without
// waiting where MSG_WAITFORONE asks for that; a failure of the first is the
// call's, a failure of a later one ends the batch and is lost with the
// socket's pending error it took. Before its first batch it waits, a bounded
// time, until the peer's close or reset has arrived behind the data, so that
// a batch that reaches past the data is sure to meet it.
int receiveInALoop(int fd, struct mmsghdr* messages, unsigned int count,
                   int flags) {
  if (batchCalls == 1) {
    pollfd end = {fd, POLLRDHUP, 0};
    ::poll(&end, 1, 5000);
  }
  const bool waitForOne = (flags & MSG_WAITFORONE) != 0;
  flags &= ~MSG_WAITFORONE;
  unsigned int made = 0;
  for (; made < count; ++made) {
    const int f = made > 0 && waitForOne ? flags | MSG_DONTWAIT : flags;
    const ssize_t n = ::recvmsg(fd, &messages[made].msg_hdr, f);
    if (n < 0) {
      if (made == 0)
        return -1;
      break;
    }
    messages[made].msg_len = static_cast<unsigned int>(n);
  }
  return static_cast<int>(made);
}

}  // namespace

extern "C" int recvmmsg(int fd, struct mmsghdr* messages, unsigned int count,
                        int flags, struct timespec* timeout) {
  using Receive =
      int (*)(int, struct mmsghdr*, unsigned int, int, struct timespec*);
  static const Receive real =
      reinterpret_cast<Receive>(::dlsym(RTLD_NEXT, "recvmmsg"));
  ++batchCalls;
  if (const int code = refusal.load()) {
    errno = code;
    return -1;
  }
  if (loopOfReceives)
    return receiveInALoop(fd, messages, count, flags);
  return real(fd, messages, count, flags, timeout);
}

namespace brindlefetch {
namespace {

using test::Action;
using test::ScriptServer;

// A body of every byte value in a pattern that does not repeat within a
// block, long enough for many batches of 1 KiB receives.
std::shared_ptr<const std::string> makeBody(std::size_t size) {
  auto body = std::make_shared<std::string>(size, '\0');
  std::uint32_t state = 12345;
  for (char& c : *body) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return body;
}

// Runs the download in a child process whose recvmmsg fails with `code` (0:
// the real call), or is a loop of receives (`loop`), and returns the child's
// account of it: "stored N bytes, M batch calls" or "failed: <the failure as
// the frame reports it>", or what went wrong with the child itself.
std::string downloadInChild(std::uint16_t port, const std::string& output,
                            int code, bool loop = false) {
  int report[2];
  if (::pipe(report) != 0)
    return "no pipe";
  const pid_t child = ::fork();
  if (child < 0)
    return "no fork";
  if (child == 0) {
    ::close(report[0]);
    // The program writes its closing line to standard output: not to the
    // test's.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    refusal = code;
    loopOfReceives = loop;
    batchCalls = 0;
    std::string text;
    try {
      brindlefetch::main({"brindlefetch", "--host=127.0.0.1",
                          "--port=" + std::to_string(port), "--path=/body",
                          "--f_body", "--output=" + output});
      text = "stored " + std::to_string(test::readFile(output).size()) +
             " bytes, " + std::to_string(batchCalls.load()) + " batch calls";
    } catch (const Throwable& failure) {
      text = "failed: " + std::string(failure.qualifiedName()) + ": " +
             failure.message();
    }
    const ssize_t written = ::write(report[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(report[1]);
  // The child's report, read until it closes the pipe; bounded in time.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + test::kSocketWait;
  for (;;) {
    pollfd ready = {report[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() >= deadline ||
        ::poll(&ready, 1, 100) < 0) {
      ::kill(child, SIGKILL);
      text = "child did not end in time; " + text;
      break;
    }
    char chunk[256];
    if (ready.revents == 0)
      continue;
    const ssize_t got = ::read(report[0], chunk, sizeof chunk);
    if (got <= 0)
      break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    text += " (child status " + std::to_string(status) + ")";
  return text;
}

class BatchedReceiveTest : public test::TempDirTest {};

TEST_F(BatchedReceiveTest, RefusedBatchesFallBackToPlainReceives) {
  constexpr std::size_t kBodySize = std::size_t{1} << 20;
  const std::shared_ptr<const std::string> body = makeBody(kBodySize);
  const std::string header =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodySize) +
      "\r\n\r\n";
#ifdef BRINDLEFETCH_HAVE_RECVMMSG
  const bool batches = true;
#else
  const bool batches = false;  // the plain way is all this build has
#endif
  struct Case {
    const char* name;
    int code;
    // The whole body stored, with this many calls of recvmmsg; or the
    // failure reported.
    std::string expected;
  };
  const std::string stored = "stored " + std::to_string(kBodySize) + " bytes, ";
  const Case cases[] = {
      // The fake sees the program's batches: many of them for this body.
      {"real batches", 0, ""},
      // Refused once, never asked again.
      {"ENOSYS (no such call)", ENOSYS,
       stored + (batches ? "1" : "0") + " batch calls"},
      {"EPERM (a filter)", EPERM,
       stored + (batches ? "1" : "0") + " batch calls"},
      {"EINVAL (an unknown flag)", EINVAL,
       stored + (batches ? "1" : "0") + " batch calls"},
      // A failure of the connection is no refusal: the download fails.
      {"ECONNRESET", ECONNRESET,
       batches ? "failed: brindlefetch.stream.ReadException: Unable to receive "
                 "from socket: Connection reset by peer"
               : stored + "0 batch calls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server({Action::readRequest(), Action::send(header),
                         Action::sendShared(body), Action::close()});
    const std::string output = (dir_ / "out.bin").string();
    const std::string report = downloadInChild(server.port(), output, c.code);
    if (c.code == 0) {
      const std::string prefix = stored;
      ASSERT_EQ(prefix, report.substr(0, prefix.size())) << report;
      const int calls = std::stoi(report.substr(prefix.size()));
      if (batches)
        EXPECT_GT(calls, 1) << report;
      else
        EXPECT_EQ(0, calls) << report;
    } else {
      EXPECT_EQ(c.expected, report);
    }
    if (report.rfind("stored", 0) == 0) {
      EXPECT_TRUE(test::readFile(output) == *body)
          << "the stored body differs from the one sent";
    }
    EXPECT_TRUE(server.waitUntilDone());
  }
}

// Batches served as a loop of receives that loses a failure met after the
// first (qemu-user): the whole body and then the server's reset or close
// have arrived before the first batch. A reset is still the failure it is,
// and the orderly close still the end of a body stored whole.
TEST_F(BatchedReceiveTest, LoopOfReceivesLosesNoReset) {
  // Small enough to wait whole in the socket's receive queue, large enough
  // for dozens of 1 KiB blocks in a batch.
  constexpr std::size_t kBodySize = 40000;
  const std::shared_ptr<const std::string> body = makeBody(kBodySize);
  const std::string header = "HTTP/1.1 200 OK\r\n\r\n";
  struct Case {
    const char* name;
    Action end;
    std::string expected;  // the start of the child's report
  };
  const Case cases[] = {
      {"reset", Action::reset(),
       "failed: brindlefetch.stream.ReadException: Unable to receive from "
       "socket: " +
           test::connectionResetText()},
      {"orderly close", Action::close(),
       "stored " + std::to_string(kBodySize) + " bytes, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server({Action::readRequest(), Action::send(header),
                         Action::sendShared(body), c.end});
    const std::string output = (dir_ / "out.bin").string();
    const std::string report = downloadInChild(server.port(), output, 0, true);
    EXPECT_EQ(c.expected, report.substr(0, c.expected.size())) << report;
    if (report.rfind("stored", 0) == 0) {
      EXPECT_TRUE(test::readFile(output) == *body)
          << "the stored body differs from the one sent";
    }
    EXPECT_TRUE(server.waitUntilDone());
  }
}

}  // namespace
}  // namespace brindlefetch
