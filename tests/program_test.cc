// Whole-program tests: the real executable against a scripted server on
// 127.0.0.1, comparing the exit status, the exact bytes of standard output
// (through a pipe unless a test says otherwise), the output file, and the
// request the server received. Nothing may ever appear on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "options/version.h"
#include "run_program.h"
#include "script_server.h"
#include "test_util.h"

namespace brindlefetch {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using test::Action;
using test::OutputKind;
using test::outputKindName;
using test::OutputTarget;
using test::readFile;
using test::respondAndClose;
using test::RunOptions;
using test::RunResult;
using test::Script;
using test::ScriptServer;
using test::shown;
using test::StdoutMode;
using test::stdoutOnDescriptor;
using test::TempDirTest;
using test::unusedPort;
using test::withCrBeforeLf;
using test::writeFile;

// Report lines: written straight to standard output, ended by a bare LF,
// ahead of whatever the text stream still holds.
const std::string kNotEnoughData =
    "brindlefetch.stream.ReadException: not enough data in stream\n";
const std::string kReset =
    "brindlefetch.stream.ReadException: Unable to receive from socket: " +
    test::connectionResetText() + "\n";
const std::string kCantConnect =
    "brindlefetch.runtime.Exception: can't connect.\n";
const std::string kHostOrIp = "brindlefetch.runtime.Exception: host or IP ?\n";

// The end of the header on standard output: the CR LF written there, its LF
// handed to the system as CR LF.
const std::string kEndOfHeader = "\r\r\n";

const std::string kHeader = "HTTP/1.1 200 OK\r\nServer: t\r\n\r\n";
const std::string kHeaderEcho = "HTTP/1.1 200 OK\r\nServer: t\r\n";
const std::string kBody = "one\ntwo\r\nthree\r";
const std::string kBodyOnStdout = "one\r\ntwo\r\r\nthree\r";

// Failure messages show this many bytes at the most.
constexpr std::size_t kShownBytes = 400;

// One piece per byte.
std::vector<std::string> oneBytePieces(std::string_view bytes) {
  std::vector<std::string> pieces;
  for (const char c : bytes) pieces.emplace_back(1, c);
  return pieces;
}

// A temporary directory for output files, removed at the end.
class ProgramTest : public TempDirTest {
 protected:
  // Runs the program with `args` after its name. The run is bounded; it must
  // end by exiting, and say nothing on standard error.
  RunResult run(const std::vector<std::string>& args,
                RunOptions options = RunOptions()) {
    options.timeout = milliseconds(20000);
    RunResult r = test::runTested(args, options);
    EXPECT_TRUE(r.exited) << r.describe();
    EXPECT_EQ("", r.err);
    return r;
  }

  // The program's arguments for a download from `server`.
  std::vector<std::string> fetchFrom(const ScriptServer& server,
                                     std::vector<std::string> more) {
    std::vector<std::string> args = {"--host=127.0.0.1",
                                     "--port=" + std::to_string(server.port()),
                                     "--path=/x", "--output=" + out().string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::filesystem::path out() const { return dir_ / "out.bin"; }
  std::optional<std::string> outFile() const {
    if (!std::filesystem::exists(out()))
      return std::nullopt;
    return readFile(out());
  }
};

using ProgramRouting = ProgramTest;

// Where the header and the body go for each combination of the output
// settings, with the default block size and with smaller ones.
TEST_F(ProgramRouting, OutputsForEachSetting) {
  struct Case {
    std::vector<std::string> flags;
    std::string stdoutBytes;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {{}, kEndOfHeader, std::nullopt},
      {{"--s_head"}, kHeaderEcho + kEndOfHeader, std::nullopt},
      {{"--f_head"}, kEndOfHeader, kHeader},
      {{"--s_body"}, kEndOfHeader + kBodyOnStdout, std::nullopt},
      {{"--f_body"}, kEndOfHeader, kBody},
      {{"--s_head", "--f_head"}, kHeaderEcho + kEndOfHeader, kHeader},
      {{"--s_head", "--s_body"},
       kHeaderEcho + kEndOfHeader + kBodyOnStdout,
       std::nullopt},
      {{"--f_head", "--f_body"}, kEndOfHeader, kHeader + kBody},
      {{"--s_body", "--f_body"}, kEndOfHeader + kBodyOnStdout, kBody},
      {{"--s_head", "--f_body"}, kHeaderEcho + kEndOfHeader, kBody},
      {{"--f_head", "--s_body"}, kEndOfHeader + kBodyOnStdout, kHeader},
      {{"--s_head", "--s_body", "--f_head", "--f_body"},
       kHeaderEcho + kEndOfHeader + kBodyOnStdout,
       kHeader + kBody},
  };
  for (const char* buf : {"", "--buf=1", "--buf=5"}) {
    for (const Case& c : cases) {
      std::string name = buf;
      for (const std::string& f : c.flags) name += " " + f;
      SCOPED_TRACE(name);
      std::filesystem::remove(out());
      ScriptServer server(respondAndClose({kHeader + kBody}));
      std::vector<std::string> more = c.flags;
      if (*buf != '\0')
        more.push_back(buf);
      const RunResult r = run(fetchFrom(server, more));
      EXPECT_EQ(0, r.exitCode) << r.describe();
      EXPECT_EQ(shown(c.stdoutBytes, kShownBytes), shown(r.out, kShownBytes));
      EXPECT_EQ(c.file, outFile());
    }
  }
}

TEST_F(ProgramRouting, TrickledResponseGivesTheSameOutputs) {
  for (const char* buf : {"--buf=1024", "--buf=1"}) {
    SCOPED_TRACE(buf);
    ScriptServer server(
        respondAndClose(oneBytePieces(kHeader + kBody), milliseconds(2)));
    const RunResult r = run(fetchFrom(
        server, {"--s_head", "--s_body", "--f_head", "--f_body", buf}));
    EXPECT_EQ(0, r.exitCode) << r.describe();
    EXPECT_EQ(shown(kHeaderEcho + kEndOfHeader + kBodyOnStdout, kShownBytes),
              shown(r.out, kShownBytes));
    EXPECT_EQ(kHeader + kBody, outFile());
  }
}

// How the header's empty line ends decides which byte the body loses: the LF
// of its CR LF, or else the body's own first byte.
TEST_F(ProgramRouting, ByteDroppedAfterTheEmptyLine) {
  struct Case {
    const char* name;
    std::string wire;
  };
  const Case cases[] = {
      {"cr lf", "H: 1\r\n\r\nbody\n"},
      {"bare lf", "H: 1\n\nXbody\n"},
      {"lone cr after cr lf", "H: 1\r\n\rXbody\n"},
      {"lone cr after lone cr", "H: 1\r\rXbody\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(respondAndClose({c.wire}));
    const RunResult r = run(
        fetchFrom(server, {"--s_head", "--s_body", "--f_head", "--f_body"}));
    EXPECT_EQ(0, r.exitCode) << r.describe();
    EXPECT_EQ(shown("H: 1\r\n" + kEndOfHeader + "body\r\n", kShownBytes),
              shown(r.out, kShownBytes));
    EXPECT_EQ("H: 1\r\n\r\nbody\n", outFile());
  }
}

TEST_F(ProgramRouting, BodyOfEveryByteValue) {
  std::string body;
  for (int round = 0; round < 3; ++round) {
    body += test::allByteValues();
  }
  // The largest blocks too: 2 GiB and 4 GiB - 1 (a 32-bit count's most),
  // more than a 32-bit program's store can ever hold at once.
  for (const char* buf : {"--buf=1", "--buf=100", "--buf=65536",
                          "--buf=2147483648", "--buf=4294967295"}) {
    SCOPED_TRACE(buf);
    ScriptServer server(respondAndClose({kHeader, body}, milliseconds(2)));
    const RunResult r = run(fetchFrom(server, {"--s_body", "--f_body", buf}));
    EXPECT_EQ(0, r.exitCode) << r.describe();
    EXPECT_TRUE(kEndOfHeader + withCrBeforeLf(body) == r.out)
        << shown(r.out, kShownBytes);
    EXPECT_TRUE(body == outFile());
  }
}

TEST_F(ProgramRouting, LargeBodyWhole) {
  // Larger than the text stream's buffer and than one socket read; with the
  // largest block size, larger than the first room offered for a receive.
  std::string body;
  while (body.size() < 3 * 1024 * 1024) {
    body += "line " + std::to_string(body.size()) + "\n\x00\xff\r"s;
  }
  for (const char* buf : {"--buf=65536", "--buf=4294967295"}) {
    SCOPED_TRACE(buf);
    ScriptServer server(respondAndClose({kHeader, body}));
    const RunResult r = run(fetchFrom(server, {"--s_body", "--f_body", buf}));
    EXPECT_EQ(0, r.exitCode) << r.describe();
    EXPECT_EQ((kEndOfHeader + withCrBeforeLf(body)).size(), r.out.size());
    EXPECT_TRUE(kEndOfHeader + withCrBeforeLf(body) == r.out);
    EXPECT_TRUE(body == outFile());
  }
}

using ProgramEarlyEnd = ProgramTest;

// A server that ends the response before, inside or right after the header.
TEST_F(ProgramEarlyEnd, OutputsAndFile) {
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> flags;
    int status;
    std::string stdoutBytes;
    std::optional<std::string> file;
  };
  const Script atOnce = {Action::closeWithoutReading()};
  const Script midLine = respondAndClose({"HTTP/1.1 200 OK\r\nPart"});
  const Script afterHeader = respondAndClose({kHeader});
  const Script atEmptyLineCr = respondAndClose({"H\r\n\r"});
  const Case cases[] = {
      // Closed at once: one empty line, so the header's CR LF still shows.
      {"at once", atOnce, {}, 0, kEndOfHeader, std::nullopt},
      {"at once, s_head", atOnce, {"--s_head"}, 0, kEndOfHeader, std::nullopt},
      {"at once, f_head", atOnce, {"--f_head"}, 0, kEndOfHeader, "\r\n"},
      // The byte to drop never comes. The report bypasses the text stream,
      // which is written out only at exit: the report comes first.
      {"at once, f_body",
       atOnce,
       {"--f_body"},
       1,
       kNotEnoughData + kEndOfHeader,
       ""},
      {"at once, f_head f_body",
       atOnce,
       {"--f_head", "--f_body"},
       1,
       kNotEnoughData + kEndOfHeader,
       "\r\n"},
      {"at once, s_body",
       atOnce,
       {"--s_body"},
       1,
       kNotEnoughData + kEndOfHeader,
       std::nullopt},
      // A cut line is a header line; no empty line follows it.
      {"mid line, s_head f_head",
       midLine,
       {"--s_head", "--f_head"},
       0,
       "HTTP/1.1 200 OK\r\nPart\r\n",
       "HTTP/1.1 200 OK\r\nPart\r\n"},
      // Echoed lines are flushed as they are printed, so they precede the
      // report.
      {"mid line, s_head f_body",
       midLine,
       {"--s_head", "--f_body"},
       1,
       "HTTP/1.1 200 OK\r\nPart\r\n" + kNotEnoughData,
       ""},
      {"after the header",
       afterHeader,
       {"--s_body", "--f_head", "--f_body"},
       0,
       kEndOfHeader,
       kHeader},
      {"at the empty line's cr",
       atEmptyLineCr,
       {"--s_head", "--s_body"},
       1,
       "H\r\n" + kNotEnoughData + kEndOfHeader,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out());
    ScriptServer server(c.script);
    const RunResult r = run(fetchFrom(server, c.flags));
    EXPECT_EQ(c.status, r.exitCode) << r.describe();
    EXPECT_EQ(shown(c.stdoutBytes, kShownBytes), shown(r.out, kShownBytes));
    EXPECT_EQ(c.file, outFile());
  }
}

// A reset is a failure, in the header as in the body: nothing cut short is
// ever stored or shown as if it were whole. An output file there before is
// emptied when the program opens it, and left alone when it is not asked for.
TEST_F(ProgramEarlyEnd, ResetIsAFailure) {
  struct Case {
    const char* name;
    std::string sent;
    std::vector<std::string> flags;
    std::string stdoutBytes;
    std::optional<std::string> file;  // nullopt: as it was before
  };
  const std::string midBody = kHeader + "the first part of the bo";
  const std::string midHeader = "HTTP/1.1 200 OK\r\nServ";
  const Case cases[] = {
      {"mid body, f_body", midBody, {"--f_body"}, kReset + kEndOfHeader, ""},
      {"mid body, f_head f_body",
       midBody,
       {"--f_head", "--f_body"},
       kReset + kEndOfHeader,
       kHeader},
      {"mid body, s_body",
       midBody,
       {"--s_body"},
       kReset + kEndOfHeader,
       std::nullopt},
      {"mid header, f_head f_body",
       midHeader,
       {"--f_head", "--f_body"},
       kReset,
       ""},
      {"mid header, s_head",
       midHeader,
       {"--s_head"},
       "HTTP/1.1 200 OK\r\n" + kReset,
       std::nullopt},
      {"before the response, f_head", "", {"--f_head"}, kReset, ""},
  };
  for (const char* buf : {"--buf=1024", "--buf=1"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + buf);
      writeFile(out(), "stale\n");
      Script script = {Action::readRequest(), Action::send(c.sent),
                       Action::pause(milliseconds(5))};
      test::appendReset(script);
      ScriptServer server(script);
      std::vector<std::string> more = c.flags;
      more.push_back(buf);
      const RunResult r = run(fetchFrom(server, more));
      EXPECT_EQ(1, r.exitCode) << r.describe();
      EXPECT_EQ(shown(c.stdoutBytes, kShownBytes), shown(r.out, kShownBytes));
      EXPECT_EQ(c.file.value_or("stale\n"), outFile());
      EXPECT_EQ(std::vector<std::string>{}, server.problems());
    }
  }
}

// Standard output that takes nothing: the run fails with status 1, never by
// a signal. The file gets the body all the same when the body is small
// enough to stay in the text stream's buffer until exit; a larger body fails
// on its way to standard output, before the file's turn, which stays empty.
class ProgramStdout : public ProgramTest {
 protected:
  void expectWritesFail(StdoutMode mode, const std::string& path = "") {
    const std::string big(100000, 'b');
    struct Body {
      const std::string* sent;
      const std::string* file;
    };
    const std::string none;
    const Body bodies[] = {{&kBody, &kBody}, {&big, &none}};
    for (const Body& body : bodies) {
      SCOPED_TRACE("body of " + std::to_string(body.sent->size()));
      std::filesystem::remove(out());
      ScriptServer server(respondAndClose({kHeader + *body.sent}));
      RunOptions options;
      options.stdoutMode = mode;
      options.stdoutPath = path;
      const RunResult r =
          run(fetchFrom(server, {"--s_head", "--s_body", "--f_body"}), options);
      EXPECT_FALSE(r.signaled) << r.describe();
      EXPECT_EQ(1, r.exitCode) << r.describe();
      ASSERT_TRUE(std::filesystem::exists(out()));
      EXPECT_EQ(shown(*body.file, kShownBytes),
                shown(readFile(out()), kShownBytes));
      // Nothing meant for standard output went to the server.
      EXPECT_TRUE(server.waitUntilDone());
      EXPECT_EQ(shown(server.request(), kShownBytes),
                shown(server.received(), kShownBytes));
    }
  }
};

TEST_F(ProgramStdout, ReaderGone) {
  expectWritesFail(StdoutMode::kReaderGone);
}

TEST_F(ProgramStdout, DeviceFull) {
  expectWritesFail(StdoutMode::kFile, "/dev/full");
}

TEST_F(ProgramStdout, Closed) {
  if (test::testedProgram().prefixed() && !test::testedProgram().windows()) {
    GTEST_SKIP() << "the runner (" << test::testedProgram().prefix[0]
                 << ") opens descriptors of its own at start-up, and one takes "
                    "the free descriptor 1 before the program runs";
  }
  expectWritesFail(StdoutMode::kClosed);
}

// Standard output on a pipe in non-blocking mode (the mode belongs to the
// pipe: a parent that set it hands it down), full when the program starts,
// and a reader that starts only a second later: every write that finds no
// room waits for the reader, so every byte arrives, the body's as well as a
// failure report's, and nothing counts as a failure that was none.
TEST_F(ProgramStdout, NonBlockingPipeWaitsForALateReader) {
  std::string body;
  while (body.size() < (std::size_t{1} << 20)) body += "0123456789abcdef";
  ScriptServer server(respondAndClose({kHeader + body}));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // after the bytes that filled the pipe
  };
  const Case cases[] = {
      {"a body of 1 MiB",
       {"--host=127.0.0.1", "--port=" + std::to_string(server.port()),
        "--s_body"},
       0,
       kEndOfHeader + body},
      {"a failure report",
       {"--host=127.0.0.1", "--port=" + std::to_string(unusedPort())},
       1,
       kCantConnect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
    ASSERT_EQ(0, ::fcntl(ends[1], F_SETFL, O_NONBLOCK));
    std::string filler;
    const std::string chunk(4096, 'f');
    for (;;) {
      const long n = ::write(ends[1], chunk.data(), chunk.size());
      if (n <= 0)
        break;
      filler.append(chunk, 0, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(EAGAIN, errno) << "the pipe takes no more";

    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    std::string out;
    std::thread reader([&] {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return started; });
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      out = test::readAll(ends[0]);
    });
    const auto start = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      started = true;
      changed.notify_all();
    };
    RunOptions options = stdoutOnDescriptor(ends[1]);
    options.started = [&](int) { start(); };
    const RunResult r = run(c.args, options);
    start();  // also when the program never ran
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(c.status, r.exitCode) << r.describe();
    EXPECT_TRUE(out.starts_with(filler)) << "the pipe's own bytes come first";
    const std::string after = out.substr(std::min(filler.size(), out.size()));
    EXPECT_EQ(shown(c.out, kShownBytes), shown(after, kShownBytes));
    EXPECT_EQ(c.out.size(), after.size());
    EXPECT_TRUE(c.out == after) << "the bytes after the first ones differ";
  }
}

using ProgramConnect = ProgramTest;

TEST_F(ProgramConnect, RetryLinesFollowTheReport) {
  struct Case {
    const char* retry;
    std::string lines;
  };
  const Case cases[] = {
      {"--retry=0", ""},
      {"--retry=1", "@retry 1 / 1\r\n"},
      {"--retry=2", "@retry 1 / 2\r\n@retry 2 / 2\r\n"},
      {"--retry=3", "@retry 1 / 3\r\n@retry 2 / 3\r\n@retry 3 / 3\r\n"},
  };
  const std::string port = "--port=" + std::to_string(unusedPort());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry);
    // Through a pipe, and to a file.
    const RunResult piped = run({"--host=127.0.0.1", port, c.retry});
    EXPECT_EQ(1, piped.exitCode) << piped.describe();
    EXPECT_EQ(shown(kCantConnect + c.lines, kShownBytes),
              shown(piped.out, kShownBytes));

    RunOptions options;
    options.stdoutMode = StdoutMode::kFile;
    options.stdoutPath = (dir_ / "stdout.txt").string();
    const RunResult filed = run({"--host=127.0.0.1", port, c.retry}, options);
    EXPECT_EQ(1, filed.exitCode) << filed.describe();
    EXPECT_EQ(shown(kCantConnect + c.lines, kShownBytes),
              shown(readFile(options.stdoutPath), kShownBytes));
  }
}

TEST_F(ProgramConnect, UnreachableLeavesAnExistingFileAlone) {
  writeFile(out(), "kept as it was");
  const RunResult r =
      run({"--host=127.0.0.1", "--port=" + std::to_string(unusedPort()),
           "--f_head", "--f_body", "--output=" + out().string()});
  EXPECT_EQ(1, r.exitCode) << r.describe();
  EXPECT_EQ(kCantConnect, r.out);
  EXPECT_EQ("kept as it was", outFile());
}

TEST_F(ProgramConnect, UnknownHostMakesNoFile) {
  // An empty name is unknown too: it is never handed to the resolver, which
  // on some systems answers it with the local machine. The scripted server
  // listens on the port given, so a connection to this machine would show.
  ScriptServer server({Action::close()});
  const std::string port = "--port=" + std::to_string(server.port());
  for (const char* host : {"--host=no-such-host.invalid", "--host="}) {
    for (const char* retry : {"--retry=0", "--retry=2"}) {
      SCOPED_TRACE(std::string(host) + " " + retry);
      const RunResult r =
          run({host, port, retry, "--f_body", "--output=" + out().string()});
      EXPECT_EQ(1, r.exitCode) << r.describe();
      // No attempt was made, so no retry line either.
      EXPECT_EQ(kHostOrIp, r.out);
      EXPECT_FALSE(std::filesystem::exists(out()));
    }
  }
  EXPECT_EQ(0u, server.connectionsAccepted());
}

TEST_F(ProgramConnect, ByName) {
  ScriptServer server(respondAndClose({kHeader + kBody}));
  const RunResult r =
      run({"--host=localhost", "--port=" + std::to_string(server.port()),
           "--f_body", "--output=" + out().string()});
  EXPECT_EQ(0, r.exitCode) << r.describe();
  EXPECT_EQ(kBody, outFile());
  EXPECT_EQ(
      "GET / HTTP/1.1\r\nAccept-Encoding: deflate\r\nUser-Agent: "
      "Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\nHost: localhost:" +
          std::to_string(server.port()) + "\r\nConnection: Close\r\n\r\n",
      server.request());
}

using ProgramReport = ProgramTest;

struct Captured {
  RunResult run;
  std::string out;
};

// Runs the program with `args` and its standard output on
// `kind`, and returns what arrived there. The terminal side is kept open
// until the program has ended and its output has been read back, so nothing
// is lost to a hang-up.
Captured runCaptured(const std::filesystem::path& dir,
                     const std::vector<std::string>& args, OutputKind kind) {
  Captured c;
  OutputTarget target(kind, dir);
  if (!target.ok()) {
    ADD_FAILURE() << "no " << outputKindName(kind);
    return c;
  }
  RunOptions options = stdoutOnDescriptor(target.fd());
  options.timeout = std::chrono::seconds(30);
  c.run = test::runTested(args, options);
  c.out = target.finish();
  return c;
}

// A failure of the real program: exactly one report line with a bare LF on
// standard output, nothing on standard error, status 1.
TEST_F(ProgramReport, ExecutableReportsOneLine) {
  const std::string port = std::to_string(unusedPort());
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"--port=abc", "--host=x"},
       "brindlefetch.options.ConvError: conversion Can't convert value `abc' "
       "of type const(char)[] to type ushort\n"},
      {{"--HOST=x"},
       "brindlefetch.runtime.Exception: Unrecognized option --HOST=x\n"},
      {{"--host=127.0.0.1", "--port=" + port},
       "brindlefetch.runtime.Exception: can't connect.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const Captured got = runCaptured(dir_, c.args, OutputKind::kPipe);
    EXPECT_EQ(1, got.run.exitCode) << got.run.describe();
    EXPECT_EQ("", got.run.err);
    EXPECT_EQ(c.expected, got.out);
  }
}

// The report goes straight to the system while the retry lines wait in the
// text stream's buffer: on a file or a pipe they come after the report, at
// exit; on a terminal each line goes out when it ends, so they come first.
TEST_F(ProgramReport, ReportOvertakesBufferedRetryLines) {
  if (test::testedProgram().windows()) {
    GTEST_SKIP()
        << "Wine's console on a terminal moves the cursor with "
           "escape sequences: a Windows program's output is "
           "byte-exact only on pipes, files and devices; the file "
           "and the pipe are ProgramConnect.RetryLinesFollowTheReport's";
  }
  const std::string port = std::to_string(unusedPort());
  const std::string report = "brindlefetch.runtime.Exception: can't connect.\n";
  const std::string retries = "@retry 1 / 2\r\n@retry 2 / 2\r\n";
  struct Case {
    OutputKind kind;
    std::string expected;
  };
  const Case cases[] = {
      {OutputKind::kFile, report + retries},
      {OutputKind::kPipe, report + retries},
      {OutputKind::kTerminal, retries + report},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(outputKindName(c.kind));
    const Captured got = runCaptured(
        dir_, {"--host=127.0.0.1", "--port=" + port, "--retry=2"}, c.kind);
    EXPECT_EQ(1, got.run.exitCode) << got.run.describe();
    EXPECT_EQ("", got.run.err);
    EXPECT_EQ(c.expected, got.out);
  }
}

using ProgramRequest = ProgramTest;

// The request the server receives, whole, and nothing after it.
TEST_F(ProgramRequest, BytesOnTheWire) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string request;  // "PORT" stands for the server's port
  };
  const Case cases[] = {
      {"defaults",
       {},
       "GET / HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "User-Agent: Brindle-Fetch/" BRINDLEFETCH_VERSION "\r\n"
       "Host: 127.0.0.1:PORT\r\n"
       "Connection: Close\r\n"
       "\r\n"},
      {"typical",
       {"--path=/dir/file.txt", "--user=u", "--pass=p", "--lang=de",
        "--ua=Agent/2", "--size=100", "--s_head", "--f_body", "--output=OUT"},
       "GET /dir/file.txt HTTP/1.1\r\n"
       "Accept-Encoding: deflate\r\n"
       "Range: bytes=0-99\r\n"
       "Accept-Language: de\r\n"
       "Authorization: Basic dTpw\r\n"
       "User-Agent: Agent/2\r\n"
       "Host: 127.0.0.1:PORT\r\n"
       "Connection: Close\r\n"
       "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(respondAndClose({kHeader + kBody}));
    const std::string port = std::to_string(server.port());
    std::vector<std::string> args = {"--host=127.0.0.1", "--port=" + port};
    for (std::string a : c.args) {
      if (a == "--output=OUT")
        a = "--output=" + out().string();
      args.push_back(a);
    }
    const RunResult r = run(args);
    EXPECT_EQ(0, r.exitCode) << r.describe();
    std::string expected = c.request;
    expected.replace(expected.find("PORT"), 4, port);
    EXPECT_EQ(expected, server.request());
    EXPECT_TRUE(server.waitUntilDone());
    EXPECT_EQ(expected, server.received());
  }
}

}  // namespace
}  // namespace brindlefetch
