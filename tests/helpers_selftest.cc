// Tests of the test helpers: what a raw client sees from each ScriptServer
// action, and what runProgram reports for each way a program can end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "run_program.h"
#include "script_server.h"
#include "test_util.h"

namespace brindlefetch::test {
namespace {

using std::chrono::milliseconds;

constexpr char kRequest[] = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A blocking client socket whose reads and writes give up after kSocketWait.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{static_cast<time_t>(kSocketWait.count() / 1000), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connectResult_ =
        ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    connectErrno_ = connectResult_ == 0 ? 0 : errno;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connectResult_ == 0; }
  int connectErrno() const { return connectErrno_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // One recv: the bytes, or empty with `error` set (0 at the end of the
  // stream, else errno).
  std::string receiveOnce(int& error) {
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    error = n < 0 ? errno : 0;
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n))
                 : std::string();
  }

  // Reads until the end of the stream or a failure; `error` as above.
  std::string receiveAll(int& error) {
    std::string all;
    for (;;) {
      std::string some = receiveOnce(error);
      if (some.empty()) {
        return all;
      }
      all += some;
    }
  }

  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  int connectResult_ = -1;
  int connectErrno_ = 0;
};

TEST(ScriptServerScript, RecordsRequestAndSendsExactBytes) {
  ScriptServer server(respondAndClose({"HTTP/1.1 200 OK\r\n\r\n", "body"}));
  RawClient client(server.port());
  ASSERT_TRUE(client.connected()) << std::strerror(client.connectErrno());
  // In two pieces: readRequest must wait for the blank line.
  client.send("GET /x HTTP/1.1\r\nHo");
  client.send("st: 127.0.0.1\r\n\r\n");
  int error = -1;
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nbody", client.receiveAll(error));
  EXPECT_EQ(0, error);
  EXPECT_EQ(kRequest, server.request());
  client.shutdownWrite();
  EXPECT_TRUE(server.waitUntilDone());
  EXPECT_EQ(kRequest, server.received());
  EXPECT_EQ(1u, server.connectionsAccepted());
  EXPECT_TRUE(server.problems().empty());
}

TEST(ScriptServerScript, PauseHoldsBackTheNextChunk) {
  constexpr milliseconds kPause{300};
  ScriptServer server(respondAndClose({"first", "second"}, kPause));
  RawClient client(server.port());
  client.send(kRequest);
  int error = -1;
  EXPECT_EQ("first", client.receiveOnce(error));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("second", client.receiveAll(error));
  EXPECT_EQ(0, error);
  // The second chunk cannot come before the pause is over: a lower bound.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kPause / 2);
}

// waitUntilSent answers once the bytes are sent, and false for more than the
// connection ever sends.
TEST(ScriptServerScript, WaitUntilSentCountsSentBytes) {
  ScriptServer server({Action::readRequest(), Action::send("abc"),
                       Action::send("de"), Action::close()});
  RawClient client(server.port());
  client.send(kRequest);
  EXPECT_TRUE(server.waitUntilSent(3));
  EXPECT_TRUE(server.waitUntilSent(5));
  int error = -1;
  EXPECT_EQ("abcde", client.receiveAll(error));
  client.shutdownWrite();
  EXPECT_FALSE(server.waitUntilSent(6));
  EXPECT_TRUE(server.waitUntilDone());
}

// waitUntilTaken holds the script until the client has read every byte sent:
// what follows is not sent while bytes wait unread in the client's queue.
TEST(ScriptServerScript, WaitUntilTakenHoldsUntilTheClientHasRead) {
  const std::string first(100000, 'f');
  ScriptServer server({Action::readRequest(), Action::send(first),
                       Action::waitUntilTaken(), Action::send("next"),
                       Action::close()});
  RawClient client(server.port());
  client.send(kRequest);
  EXPECT_TRUE(server.waitUntilSent(first.size()));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(server.waitUntilSent(first.size() + 1, 0, milliseconds(0)));
  int error = -1;
  EXPECT_EQ(first + "next", client.receiveAll(error));
  EXPECT_EQ(0, error);
  client.shutdownWrite();
  EXPECT_TRUE(server.waitUntilDone());
  EXPECT_TRUE(server.problems().empty());
}

// Each way of closing gives the client the end of the stream, never a reset,
// even when the client's bytes were left unread.
TEST(ScriptServerScript, OrderlyClosesEndTheStream) {
  struct Case {
    const char* name;
    Script script;
    std::string expected;
  };
  const Case cases[] = {
      {"readRequest, send, close",
       {Action::readRequest(), Action::send("reply"), Action::close()},
       "reply"},
      {"script without close", {Action::readRequest(), Action::send("r")}, "r"},
      {"send unread, close", {Action::send("early"), Action::close()}, "early"},
      {"closeWithoutReading", {Action::closeWithoutReading()}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.script);
    RawClient client(server.port());
    client.send(kRequest);
    int error = -1;
    EXPECT_EQ(c.expected, client.receiveAll(error));
    EXPECT_EQ(0, error) << std::strerror(error);
  }
}

TEST(ScriptServerScript, ResetGivesConnectionReset) {
  struct Case {
    const char* name;
    Script script;
    bool clientSends;
    std::string expected;
  };
  // The bytes sent before the reset are still read first, even when the
  // reset has arrived before the client reads.
  const Case cases[] = {
      {"after a partial reply",
       {Action::readRequest(), Action::send("partial"), Action::reset()},
       true,
       "partial"},
      {"right after accept", {Action::reset()}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.script);
    RawClient client(server.port());
    if (c.clientSends) {
      client.send(kRequest);
    }
    EXPECT_TRUE(server.waitUntilDone());
    int error = -1;
    EXPECT_EQ(c.expected, client.receiveAll(error));
    EXPECT_EQ(ECONNRESET, error) << std::strerror(error);
  }
}

TEST(ScriptServerScript, ServesConnectionsInOrder) {
  ScriptServer server(std::vector<Script>{
      {Action::readRequest(), Action::reset()}, respondAndClose({"second"})});
  int error = -1;
  {
    RawClient first(server.port());
    first.send("GET /1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ("", first.receiveAll(error));
    EXPECT_EQ(ECONNRESET, error);
  }
  {
    RawClient second(server.port());
    second.send("GET /2 HTTP/1.1\r\n\r\n");
    EXPECT_EQ("second", second.receiveAll(error));
    EXPECT_EQ(0, error);
  }
  EXPECT_EQ("GET /1 HTTP/1.1\r\n\r\n", server.request(0));
  EXPECT_EQ("GET /2 HTTP/1.1\r\n\r\n", server.request(1));
  EXPECT_TRUE(server.waitUntilDone());
  EXPECT_EQ(2u, server.connectionsAccepted());
}

TEST(ScriptServerScript, SameScriptForEachConnection) {
  ScriptServer server(respondAndClose({"again"}), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RawClient client(server.port());
    client.send(kRequest);
    int error = -1;
    EXPECT_EQ("again", client.receiveAll(error));
  }
  EXPECT_TRUE(server.waitUntilDone());
  EXPECT_EQ(3u, server.connectionsAccepted());
}

TEST(ScriptServerScript, LargeBodiesArriveWhole) {
  const std::string pattern = "0123456789abcdef-";
  constexpr std::uint64_t kSize = 5 * 1024 * 1024 + 7;
  std::string expected;
  while (expected.size() < kSize) {
    expected += pattern;
  }
  expected.resize(kSize);
  auto shared = std::make_shared<const std::string>(expected);

  ScriptServer server(std::vector<Script>{
      {Action::readRequest(), Action::sendRepeated(pattern, kSize)},
      {Action::readRequest(), Action::sendShared(shared)}});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    RawClient client(server.port());
    client.send(kRequest);
    int error = -1;
    std::string body = client.receiveAll(error);
    EXPECT_EQ(0, error);
    EXPECT_EQ(kSize, body.size());
    EXPECT_TRUE(body == expected);  // Not EXPECT_EQ: no 5 MiB diff.
  }
}

TEST(ScriptServerScript, ClientLeavingEarlyIsNoted) {
  ScriptServer server(
      {Action::readRequest(), Action::sendRepeated("x", 64 * 1024 * 1024)});
  {
    RawClient client(server.port());
    client.send(kRequest);
    EXPECT_EQ(kRequest, server.request());
  }
  EXPECT_TRUE(server.waitUntilDone());
  ASSERT_EQ(1u, server.problems().size());
  EXPECT_NE(std::string::npos, server.problems()[0].find("send"));
}

// Whatever the thread is waiting for, the destructor ends it long before
// kSocketWait would.
TEST(ScriptServerScript, DestructorStopsTheThread) {
  struct Case {
    const char* name;
    Script script;
    bool connect;
  };
  const Case cases[] = {
      {"no client", respondAndClose({"unused"}), false},
      {"in a pause",
       {Action::readRequest(), Action::pause(std::chrono::hours(1))},
       true},
      {"in a send nobody reads",
       {Action::readRequest(), Action::sendRepeated("y", 1ull << 32)},
       true},
      {"in readRequest", {Action::readRequest()}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<ScriptServer>(c.script);
    std::unique_ptr<RawClient> client;
    if (c.connect) {
      client = std::make_unique<RawClient>(server->port());
      if (c.script.size() > 1) {
        client->send(kRequest);
        EXPECT_EQ(kRequest, server->request());
      }
    }
    auto start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kSocketWait / 2);
  }
}

TEST(ScriptServerUnusedPort, ConnectionIsRefused) {
  RawClient client(unusedPort());
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(ECONNREFUSED, client.connectErrno());
}

RunResult shell(const std::string& command, RunOptions options = {}) {
  return runProgram("/bin/sh", {"sh", "-c", command}, options);
}

TEST(RunProgramStatus, ReportsHowTheProgramEnded) {
  struct Case {
    const char* command;
    bool exited;
    int exitCode;
    int signal;
    std::string out, err;
  };
  const Case cases[] = {
      {"printf 'a\\nb'; printf 'oops\\n' >&2; exit 3", true, 3, 0, "a\nb",
       "oops\n"},
      {"printf x; kill -TERM $$", false, -1, SIGTERM, "x", ""},
      // Standard input is the null device: cat ends at once.
      {"cat; echo done", true, 0, 0, "done\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult r = shell(c.command);
    EXPECT_EQ(c.exited, r.exited) << r.describe();
    EXPECT_EQ(c.exitCode, r.exitCode);
    EXPECT_EQ(c.signal != 0, r.signaled);
    EXPECT_EQ(c.signal, r.signal);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.out.size(), r.outSize);
    EXPECT_EQ(c.err, r.err);
  }
}

TEST(RunProgramStatus, TimeOutKillsTheProgramAndWhatItStarted) {
  RunOptions options;
  options.timeout = milliseconds(500);
  RunResult r = runProgram("/bin/sleep", {"sleep", "100"}, options);
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(SIGKILL, r.signal);

  // The shell exits at once; the sleep it left behind holds stdout open.
  r = shell("sleep 100 & echo started", options);
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.exited) << r.describe();
  EXPECT_EQ("started\n", r.out);
}

TEST(RunProgramStatus, ProgramThatCannotStart) {
  RunResult r = runProgram("/nonexistent/program", {"program"});
  EXPECT_NE(std::string::npos, r.startError.find("/nonexistent/program"))
      << r.startError;
  EXPECT_FALSE(r.timedOut);

  RunOptions options;
  options.workingDirectory = "/nonexistent";
  r = shell("true", options);
  EXPECT_NE(std::string::npos, r.startError.find("chdir /nonexistent"))
      << r.startError;
}

// Only a run that Wine itself reports it could not start is started again:
// one the program made, whatever its end, never is.
TEST(RunProgramStatus, WineThatDidNotStartTheProgram) {
  struct Case {
    const char* name;
    int exitCode;
    std::string out, err;
    bool notStarted;
  };
  const std::string sharedData =
      "err:virtual:virtual_alloc_first_teb wine: failed to map the shared "
      "user data: c0000018\n";
  const Case cases[] = {
      {"no shared user data", 1, "", sharedData, true},
      {"a DLL's start", 66, "",
       "0024:err:module:LdrInitializeThunk \"ws2_32.dll\" failed to "
       "initialize, aborting\n",
       true},
      {"the loader's own words", 1, "", "wine: could not load ntdll.so\n",
       true},
      {"Wine's lines, then the program's", 1, "",
       sharedData + "brindlefetch: something\n", false},
      {"the program's report", 1,
       "brindlefetch.runtime.Exception: host or IP ?\n", sharedData, false},
      {"status 0", 0, "", sharedData, false},
      {"nothing said", 1, "", "", false},
      {"a word that only looks like a thread", 1, "", "xerr:virtual: x\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r;
    r.exited = true;
    r.exitCode = c.exitCode;
    r.out = c.out;
    r.outSize = c.out.size();
    r.err = c.err;
    EXPECT_EQ(c.notStarted, wineDidNotStart(r));
  }
  RunResult killed;
  killed.signaled = true;
  killed.signal = SIGKILL;
  killed.err = sharedData;
  EXPECT_FALSE(wineDidNotStart(killed));
}

TEST(RunProgramOptions, WorkingDirectory) {
  ScopedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  RunOptions options;
  options.workingDirectory = dir.path().string();
  RunResult r = runProgram("/bin/sh", {"sh", "-c", "pwd -P"}, options);
  EXPECT_EQ(std::filesystem::canonical(dir.path()).string() + "\n", r.out);
}

// Settings given are put over the inherited environment; the rest stays.
TEST(RunProgramOptions, EnvironmentSettings) {
  ASSERT_EQ(0, ::setenv("BRINDLEFETCH_SELFTEST_KEPT", "kept", 1));
  ASSERT_EQ(0, ::setenv("BRINDLEFETCH_SELFTEST_SET", "old", 1));
  RunOptions options;
  options.environment = {"BRINDLEFETCH_SELFTEST_SET=new",
                         "BRINDLEFETCH_SELFTEST_ADDED=a=b"};
  // env itself, not a shell, which would fold entries of the same name.
  RunResult r = runProgram("/usr/bin/env", {"env"}, options);
  ::unsetenv("BRINDLEFETCH_SELFTEST_KEPT");
  ::unsetenv("BRINDLEFETCH_SELFTEST_SET");
  std::vector<std::string> ours;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("BRINDLEFETCH_SELFTEST_"))
      ours.push_back(line);
  }
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ((std::vector<std::string>{"BRINDLEFETCH_SELFTEST_ADDED=a=b",
                                      "BRINDLEFETCH_SELFTEST_KEPT=kept",
                                      "BRINDLEFETCH_SELFTEST_SET=new"}),
            ours);
}

// Each limit reaches the program as its own resource, soft and hard alike.
TEST(RunProgramOptions, LimitsReachTheProgram) {
  if (const std::string emulator = test::testedProgram().interpreter();
      !emulator.empty()) {
    GTEST_SKIP() << "this test program runs through " << emulator
                 << " too, which leaves the memory limits it is asked for "
                    "unset (they would bind the emulator): no child gets them";
  }
  RunOptions options;
  options.addressSpaceLimit = std::uint64_t{3} << 30;
  options.fileSizeLimit = 100 * 1024;
  options.dataLimit = std::uint64_t{2} << 30;
  RunResult r = runProgram("/bin/cat", {"cat", "/proc/self/limits"}, options);
  ASSERT_EQ(0, r.exitCode) << r.describe();
  struct Case {
    std::string line;  // how /proc/self/limits names the resource
    std::string value;
  };
  const Case cases[] = {{"Max address space", "3221225472"},
                        {"Max file size", "102400"},
                        {"Max data size", "2147483648"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::istringstream lines(r.out);
    std::string soft, hard;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(c.line)) {
        std::istringstream(line.substr(c.line.size())) >> soft >> hard;
      }
    }
    EXPECT_EQ(c.value, soft);
    EXPECT_EQ(c.value, hard);
  }
}

TEST(RunProgramOptions, StdoutModes) {
  ScopedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = (dir.path() / "out").string();
  // Says on stderr whether fd 1 is open, then writes to it.
  const std::string command =
      "if true 2>/dev/null 3>&1; then echo open >&2; else echo closed >&2; fi;"
      " printf body";
  struct Case {
    const char* name;
    StdoutMode mode;
    std::string out;
    std::uint64_t outSize;
    std::string err;
    int signal;
  };
  const Case cases[] = {
      {"capture", StdoutMode::kCapture, "body", 4, "open\n", 0},
      {"discard", StdoutMode::kDiscard, "", 4, "open\n", 0},
      {"file", StdoutMode::kFile, "", 0, "open\n", 0},
      {"null", StdoutMode::kNull, "", 0, "open\n", 0},
      {"closed", StdoutMode::kClosed, "", 0, "closed\n", 0},
      // Nothing reads the pipe: the write raises SIGPIPE, at its default.
      {"reader gone", StdoutMode::kReaderGone, "", 0, "open\n", SIGPIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.stdoutMode = c.mode;
    options.stdoutPath = file;
    RunResult r = shell(command, options);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.outSize, r.outSize);
    EXPECT_EQ(c.signal, r.signal) << r.describe();
    if (c.mode != StdoutMode::kClosed) {
      EXPECT_EQ(c.err, r.err);
    } else {
      // The shell also complains about the failed printf.
      EXPECT_EQ(0u, r.err.find(c.err)) << r.err;
    }
  }
  EXPECT_EQ("body", readFile(file));
}

// Standard output on a descriptor of the caller's: runProgram writes to a
// copy, and the caller's descriptor stays open for reading afterwards.
TEST(RunProgramOptions, StdoutOnTheCallersDescriptor) {
  int fds[2];
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
  RunResult r = shell("printf body", stdoutOnDescriptor(fds[1]));
  EXPECT_EQ(0, r.exitCode) << r.describe();
  EXPECT_EQ("", r.out);
  EXPECT_EQ(0u, r.outSize);
  // Still open: the end of the pipe comes only once the caller closes it.
  EXPECT_NE(-1, ::fcntl(fds[1], F_GETFD));
  ::close(fds[1]);
  EXPECT_EQ("body", readAll(fds[0]));
  ::close(fds[0]);

  r = shell("true", stdoutOnDescriptor(-1));
  EXPECT_NE(std::string::npos, r.startError.find("dup -1")) << r.startError;
}

// Both pipes are read together: a program that fills stderr while stdout is
// still being written does not stall.
TEST(RunProgramOptions, LargeOutputsDoNotStall) {
  RunResult r = shell(
      "head -c 16777216 /dev/zero; head -c 8388608 /dev/zero >&2;"
      " head -c 1000 /dev/zero");
  EXPECT_TRUE(r.exited) << r.describe().substr(0, 200);
  EXPECT_EQ(16777216u + 1000u, r.out.size());
  EXPECT_EQ(8388608u, r.err.size());

  RunOptions options;
  options.stdoutMode = StdoutMode::kDiscard;
  r = shell("head -c 268435456 /dev/zero", options);
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ(268435456u, r.outSize);
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
}  // namespace brindlefetch::test
