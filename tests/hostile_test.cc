// The real program against peers and local conditions that do their worst,
// beyond what the whole-program tests cover: a header line of megabytes, a
// hundred thousand header lines, a header without end, resets where the body
// would start and after a long partial body, a reset before the request is
// read, a huge random body; an output name that cannot be a file, a full
// device as the output file, a host that does not resolve; a body of 1 GiB,
// and one larger than the program's address space. Each run must end with
// the exact bytes expected: on failure one report line on standard output,
// nothing on standard error, status 1, never death by a signal, and no
// partial body stored as if it were complete.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "run_program.h"
#include "script_server.h"
#include "test_util.h"

namespace brindlefetch {
namespace {

using test::Action;
using test::RunOptions;
using test::runProgram;
using test::RunResult;
using test::Script;
using test::ScriptServer;

constexpr char kOkHeader[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
// The end of the header as standard output shows it: the CR LF written at
// the empty line gains a CR in front of its LF.
constexpr char kHeaderEndOnStdout[] = "\r\r\n";
const std::string kResetReport =
    "brindlefetch.stream.ReadException: Unable to receive from socket: " +
    test::connectionResetText() + "\n";
constexpr char kSendReport[] =
    "brindlefetch.stream.WriteException: unable to write to stream\n";
constexpr char kWriteReport[] =
    "brindlefetch.stream.WriteException: Unable to write to stream\n";

using test::readFile;
using test::writeFile;

// A run that must fail: status 1 by exit, nothing on standard error, and
// standard output exactly `out` (which holds the one report line).
void expectFailure(const RunResult& r, const std::string& out) {
  EXPECT_TRUE(r.exited) << r.describe();
  EXPECT_EQ(1, r.exitCode) << r.describe();
  EXPECT_EQ("", r.err);
  EXPECT_EQ(test::shown(out, 400), test::shown(r.out, 400));
}

void expectSuccess(const RunResult& r) {
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.describe();
  EXPECT_EQ("", r.err);
}

// The file at `path` holds exactly `size` bytes, and the block of at most
// kFileBlock bytes at offset `at` equals the bytes at expectedAt(at).
// Compared a block at a time, so that a test never holds a large file
// twice.
constexpr std::size_t kFileBlock = 1 << 20;
void expectFileHolds(
    const std::filesystem::path& path, std::uint64_t size,
    const std::function<const char*(std::uint64_t)>& expectedAt) {
  ASSERT_EQ(size, std::filesystem::file_size(path));
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(kFileBlock);
  for (std::uint64_t at = 0; at < size; at += kFileBlock) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(kFileBlock, size - at));
    in.read(block.data(), static_cast<std::streamsize>(n));
    ASSERT_EQ(n, static_cast<std::size_t>(in.gcount()));
    const char* want = expectedAt(at);
    if (std::memcmp(block.data(), want, n) != 0) {
      const auto diff = std::mismatch(block.begin(), block.begin() + n, want);
      FAIL() << "first difference at byte "
             << at + static_cast<std::uint64_t>(diff.first - block.begin());
    }
  }
}

// The cases that send gigabytes without end run only under a limit on the
// address space, which keeps a regression from taking the machine: empty
// where it can be set on the program alone, else the rest of the reason.
std::string whyGigabytesCannotBeSent() {
  const std::string why =
      test::testedProgram().windows()
          ? std::string(
                "Wine offers no limit on a Windows program's address "
                "space")
          : test::whyLimitBindsMoreThanTheProgram(test::Limit::kAddressSpace);
  return why.empty() ? why
                     : "under a limit on the address space that keeps a "
                       "regression from taking the machine, and " +
                           why;
}

// Each test runs in a temporary directory of its own, removed at the end.
class HostileTest : public test::TempDirTest {
 protected:
  RunResult fetch(std::uint16_t port, const std::vector<std::string>& extra) {
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    return fetchWith(port, extra, options);
  }

  RunResult fetchWith(std::uint16_t port, const std::vector<std::string>& extra,
                      const RunOptions& options) {
    std::vector<std::string> args = {
        "--host=127.0.0.1", "--port=" + std::to_string(port), "--path=/x"};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::runTested(args, options);
  }

  std::string outArg() const { return "--output=" + out().string(); }
  std::filesystem::path out() const { return dir_ / "out.bin"; }
};

using HostileServer = HostileTest;

TEST_F(HostileServer, OneMebibyteHeaderLine) {
  // Far past the line scratch and any socket buffer: the line grows while
  // many receives come in.
  constexpr std::uint64_t kLineBytes = 1024 * 1024;
  const std::string pattern = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string value;
  value.reserve(kLineBytes + pattern.size());
  while (value.size() < kLineBytes) value += pattern;
  value.resize(kLineBytes);
  ScriptServer server(Script{
      Action::readRequest(),
      Action::send("HTTP/1.1 200 OK\r\nX-Long: "),
      Action::sendRepeated(pattern, kLineBytes),
      Action::send("\r\n\r\nbody"),
      Action::close(),
  });

  const RunResult r = fetch(server.port(), {"--s_head", "--f_head", outArg()});
  expectSuccess(r);
  // Whole on standard output and in the file.
  const std::string expectedOut =
      "HTTP/1.1 200 OK\r\nX-Long: " + value + "\r\n" + kHeaderEndOnStdout;
  EXPECT_EQ(expectedOut.size(), r.out.size());
  EXPECT_TRUE(expectedOut == r.out);
  const std::string expectedFile =
      "HTTP/1.1 200 OK\r\nX-Long: " + value + "\r\n\r\n";
  const std::string file = readFile(out());
  EXPECT_EQ(expectedFile.size(), file.size());
  EXPECT_TRUE(expectedFile == file);
}

TEST_F(HostileServer, TenThousandHeaderLines) {
  constexpr int kLines = 10000;
  std::string lines;
  for (int i = 0; i < kLines; ++i) {
    lines += "X-Line-" + std::to_string(i) + ": v\r\n";
  }
  auto response = std::make_shared<const std::string>("HTTP/1.1 200 OK\r\n" +
                                                      lines + "\r\nbody");
  ScriptServer server(Script{Action::readRequest(),
                             Action::sendShared(response), Action::close()});

  const RunResult r =
      fetch(server.port(), {"--s_head", "--f_head", "--f_body", outArg()});
  expectSuccess(r);
  EXPECT_TRUE("HTTP/1.1 200 OK\r\n" + lines + kHeaderEndOnStdout == r.out);
  EXPECT_TRUE(*response == readFile(out()));
}

// A header without end: the header counts against the body's limit of
// 4294967295 bytes, as its text (each line with CR LF) holds it, and the
// line or the text that would pass it ends the run with "Stream too big",
// before the header is written anywhere. Each server sends without end; the
// address space is limited so that a regression ends in the out-of-memory
// report instead of taking the machine: 5 GiB is room for the 4 GiB a header
// may take and no more (a text or line that doubles its storage past the
// limit asks for about 8 GiB), and with the header kept by nothing 256 MiB
// is room for one line, far below what the header's bytes add up to.
class HeaderLimits : public HostileTest {};

TEST_F(HeaderLimits, EndlessHeaderStopsAtTheLimit) {
  if (const std::string why = whyGigabytesCannotBeSent(); !why.empty())
    GTEST_SKIP() << "the header's 4 GiB are sent only " << why;
  const test::GigabytesTurn turn;
  // Lines of 1 MiB with their CR LF.
  const std::string mebibyteLine = std::string((1 << 20) - 2, 'h') + "\r\n";
  struct Case {
    const char* name;
    std::string pattern;  // sent over and over after the status line
    std::vector<std::string> args;
    std::uint64_t addressSpace;
  };
  const Case cases[] = {
      {"one line without end",
       "0123456789abcdefghijklmnopqrstuvwxyz",
       {"--f_head", "--f_body"},
       std::uint64_t{5} << 30},
      {"lines of 1 MiB, kept for the file",
       mebibyteLine,
       {"--f_head"},
       std::uint64_t{5} << 30},
      {"lines of 1 MiB, kept by nothing",
       mebibyteLine,
       {"--s_body"},
       std::uint64_t{256} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(Script{
        Action::readRequest(), Action::send("HTTP/1.1 200 OK\r\nX-Long: "),
        Action::sendRepeated(c.pattern, UINT64_MAX), Action::close()});
    RunOptions options;
    // 4 GiB over loopback takes seconds.
    options.timeout = std::chrono::seconds(120);
    options.addressSpaceLimit = c.addressSpace;
    std::vector<std::string> args = c.args;
    args.push_back(outArg());
    const RunResult r = fetchWith(server.port(), args, options);
    expectFailure(r, "brindlefetch.stream.StreamException: Stream too big\n");
    if (c.args[0] == "--s_body") {
      EXPECT_FALSE(std::filesystem::exists(out()));
    } else {
      // Opened before the response, written after the header: empty.
      EXPECT_EQ("", readFile(out()));
      std::filesystem::remove(out());
    }
  }
}

// Resets the whole-program tests leave out: where the byte dropped before
// the body would come, and after a body of many blocks has been taken in.
// Nothing that arrived before the reset may pass for a whole response.
TEST_F(HostileServer, ResetAfterTheHeaderLeavesNoBody) {
  struct Case {
    const char* name;
    std::string sent;
    std::vector<std::string> args;
    std::string file;  // the output file afterwards
  };
  const std::string partialBody(100000, 'b');
  const Case cases[] = {
      {"at the byte after the empty line",
       "HTTP/1.1 200 OK\r\n\r",
       {"--f_head", "--f_body"},
       "HTTP/1.1 200 OK\r\n\r\n"},
      {"after 100000 body bytes",
       kOkHeader + partialBody,
       {"--f_head", "--f_body", "--s_body"},
       kOkHeader},
      {"after 100000 body bytes, one per receive",
       kOkHeader + partialBody,
       {"--f_body", "--buf=1"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = {Action::readRequest(), Action::send(c.sent)};
    test::appendReset(script);
    ScriptServer server(script);
    std::vector<std::string> args = c.args;
    args.push_back(outArg());
    const RunResult r = fetch(server.port(), args);
    expectFailure(r, kResetReport + kHeaderEndOnStdout);
    EXPECT_EQ(test::shown(c.file, 400), test::shown(readFile(out()), 400));
    EXPECT_EQ(std::vector<std::string>{}, server.problems());
  }
}

// A server that resets as soon as it accepts, while a request too large for
// the socket buffers is still on its way: depending on when the reset lands
// the send or the first receive fails, and either ends in one report line.
// A Windows command line holds at most 32767 characters: the Windows program
// gets as long a path as fits.
TEST_F(HostileServer, ResetBeforeReadingTheRequest) {
  const bool windows = test::testedProgram().windows();
  struct Outcome {
    std::string out;
    bool fileMade;  // the file is opened after the request has gone out
  };
  std::vector<Outcome> outcomes = {{kResetReport, true}, {kSendReport, false}};
  if (windows) {
    // Wine may take the reset for the end of the connection attempt, or
    // lose it (it reports a reset only to a receive already waiting), so
    // that the first receive finds the connection ended in order: one
    // report line all the same.
    outcomes.push_back(
        {"brindlefetch.runtime.Exception: can't connect.\n", false});
    outcomes.push_back(
        {"brindlefetch.stream.ReadException: not enough data in stream\n" +
             std::string(kHeaderEndOnStdout),
         true});
  }
  const std::string longPath =
      "--path=/" + std::string(windows ? 32000 : 120000, 'p');
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ScriptServer server(Script{Action::reset()});
    const RunResult r = fetch(server.port(), {longPath, "--f_body", outArg()});
    EXPECT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(1, r.exitCode) << r.describe();
    EXPECT_EQ("", r.err);
    const auto outcome =
        std::find_if(outcomes.begin(), outcomes.end(),
                     [&](const Outcome& o) { return o.out == r.out; });
    if (outcome == outcomes.end()) {
      ADD_FAILURE() << "unexpected output " << test::shown(r.out, 400);
    } else if (outcome->fileMade) {
      EXPECT_EQ("", readFile(out()));
    } else {
      EXPECT_FALSE(std::filesystem::exists(out()));
    }
    std::filesystem::remove(out());
  }
}

TEST_F(HostileServer, RandomBodyOf32Mebibytes) {
  // Large enough for the body store to grow many times while blocks arrive.
  constexpr std::size_t kBodyBytes = 32u * 1024 * 1024;
  auto body = std::make_shared<std::string>(kBodyBytes, '\0');
  std::mt19937_64 random(20240611);
  for (std::size_t i = 0; i < kBodyBytes; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(body->data() + i, &word, 8);
  }
  ScriptServer server(Script{Action::readRequest(), Action::send(kOkHeader),
                             Action::sendShared(body), Action::close()});

  const RunResult r =
      fetch(server.port(), {"--f_body", "--buf=1048576", outArg()});
  expectSuccess(r);
  EXPECT_EQ(kHeaderEndOnStdout, r.out);

  expectFileHolds(out(), kBodyBytes,
                  [&](std::uint64_t at) { return body->data() + at; });
}

using HostileLocal = HostileTest;

// The output file is opened after the request has gone out and before any
// byte of the response is read.
TEST_F(HostileLocal, OutputThatCannotBeAFile) {
  struct Case {
    const char* name;
    std::filesystem::path output;
  };
  const Case cases[] = {
      {"a directory", dir_},
      {"in a missing directory", dir_ / "missing" / "out.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(
        test::respondAndClose({std::string(kOkHeader) + "body"}));
    const RunResult r = fetch(server.port(), {"--f_head", "--f_body",
                                              "--output=" + c.output.string()});
    expectFailure(r,
                  "brindlefetch.stream.OpenException: Cannot open or create "
                  "file '" +
                      c.output.string() + "'\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
  }
}

// Below and at the file's 8192-byte buffer: held bytes fail at the flush
// after the header or the body, a whole block at its direct write.
TEST_F(HostileLocal, FullDeviceAsOutputFile) {
  struct Case {
    const char* name;
    std::size_t bodyBytes;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"header only", 0, {"--f_head"}},
      {"body of 8191 bytes", 8191, {"--f_body"}},
      {"body of 8192 bytes", 8192, {"--f_body"}},
      {"header and body", 100000, {"--f_head", "--f_body"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(Script{Action::readRequest(), Action::send(kOkHeader),
                               Action::sendRepeated("z", c.bodyBytes),
                               Action::close()});
    std::vector<std::string> args = c.args;
    args.push_back("--output=/dev/full");
    const RunResult r = fetch(server.port(), args);
    expectFailure(r, std::string(kWriteReport) + kHeaderEndOnStdout);
  }
}

// Under a limit on the size of the files a process writes (ulimit -f, as
// batch systems and CI runners set it), a write past it fails instead of
// ending the program with SIGXFSZ: the output file's write ends in its
// report line. A standard output redirected to a file meets the same limit,
// and so does the report line written there after the body: all that shows
// of that run is its status.
TEST_F(HostileLocal, FileSizeLimit) {
  if (test::testedProgram().windows()) {
    GTEST_SKIP() << "Windows has no limit on the size of a process's files; "
                    "under Wine the limit would end Wine's own process";
  }
  if (const std::string why =
          test::whyLimitBindsMoreThanTheProgram(test::Limit::kFileSize);
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  constexpr std::uint64_t kLimit = 100 * 1024;  // ulimit -f 100
  constexpr std::uint64_t kBodyBytes = 1000000;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool bodyOnStdout;
  };
  const Case cases[] = {
      {"the output file", {"--f_body"}, false},
      {"standard output in a file", {"--s_body"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(Script{Action::readRequest(), Action::send(kOkHeader),
                               Action::sendRepeated("0123456789", kBodyBytes),
                               Action::close()});
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    options.fileSizeLimit = kLimit;
    const std::filesystem::path stdoutFile = dir_ / "stdout.txt";
    if (c.bodyOnStdout) {
      options.stdoutMode = test::StdoutMode::kFile;
      options.stdoutPath = stdoutFile.string();
    }
    std::vector<std::string> args = c.args;
    if (!c.bodyOnStdout)
      args.push_back(outArg());
    const RunResult r = fetchWith(server.port(), args, options);
    if (c.bodyOnStdout) {
      EXPECT_TRUE(r.exited) << r.describe();
      EXPECT_EQ(1, r.exitCode) << r.describe();
      EXPECT_EQ("", r.err);
      // Every byte up to the limit, in order: the header's end, then the
      // body with a CR before each LF (it has none).
      const std::string held = readFile(stdoutFile);
      EXPECT_EQ(kLimit, held.size());
      EXPECT_EQ(kHeaderEndOnStdout + std::string("0123456789"),
                held.substr(0, 13));
    } else {
      expectFailure(r, std::string(kWriteReport) + kHeaderEndOnStdout);
    }
  }
}

// A signal that ends the program while the body is received (Ctrl-C,
// SIGTERM): no report, and the output file holds the header alone, since
// the body is written only after the server has closed. The server sends
// the header and a part of the body, waits until the program has taken
// them, and then has the signal sent before its next byte. Standard output
// is a pipe, fully buffered: the header's end, still in the buffer, goes
// with the process.
TEST_F(HostileLocal, SignalWhileTheBodyArrivesLeavesTheHeaderOnly) {
  if (test::testedProgram().windows()) {
    GTEST_SKIP() << "a Windows program gets no POSIX signals; Ctrl-C reaches "
                    "it through its console, which Wine's runs do not have";
  }
  if (test::testedProgram().prefixed()) {
    GTEST_SKIP() << "the process started is the runner's ("
                 << test::testedProgram().describe()
                 << "): a signal to it is the runner's to pass on or not";
  }
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    std::atomic<int> pid{0};
    bool sent = false;
    // Called before the byte after the part is sent: the program started
    // long before the server could read its request.
    const auto sendSignal = [&](std::uint64_t) -> std::string_view {
      const auto deadline =
          std::chrono::steady_clock::now() + test::kSocketWait;
      while (pid == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      if (!sent && pid != 0)
        ::kill(pid, signal);
      sent = true;
      return "b";
    };
    ScriptServer server(Script{Action::readRequest(), Action::send(kOkHeader),
                               Action::sendRepeated("b", 100000),
                               Action::waitUntilTaken(),
                               Action::sendGenerated(1, sendSignal)});
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    options.started = [&](int started) { pid = started; };
    const RunResult r =
        fetchWith(server.port(), {"--f_head", "--f_body", outArg()}, options);
    EXPECT_TRUE(r.signaled && r.signal == signal) << r.describe();
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(test::shown(kOkHeader), test::shown(readFile(out()), 400));
  }
}

// Resolution comes before the output file is opened, so a host that does
// not resolve leaves an existing file as it was.
TEST_F(HostileLocal, UnresolvedHostLeavesAnExistingFileAlone) {
  std::string kept = "kept from before\n";
  for (int b = 0; b < 256; ++b) kept += static_cast<char>(b);
  writeFile(out(), kept);
  const RunResult r =
      test::runTested({"--host=no-such-host.invalid", "--port=80", "--path=/x",
                       "--f_head", "--f_body", outArg()});
  expectFailure(r, "brindlefetch.runtime.Exception: host or IP ?\n");
  EXPECT_TRUE(kept == readFile(out()));
}

// The body store at its limits, on every build: a body of 1 GiB, which the
// 32-bit program has room for in the 4 GiB 64-bit Windows gives it, is kept
// whole, and one larger than a process can hold ends in the out-of-memory
// report.
class StoreLimits : public HostileTest {
 protected:
  // A body made of one piece of random bytes over and over: 4093 bytes, no
  // power of two, so a block lost, doubled or put in the wrong place
  // anywhere shifts every byte after it.
  StoreLimits() : piece_(4093, '\0') {
    std::mt19937 random(20261216);
    for (char& c : piece_) c = static_cast<char>(random());
  }

  Script bodyOf(std::uint64_t bytes) const {
    return Script{Action::readRequest(), Action::send(kOkHeader),
                  Action::sendRepeated(piece_, bytes), Action::close()};
  }

  // The output file holds exactly `bytes` bytes of the body.
  void expectBodyInFile(std::uint64_t bytes) const {
    std::string expected;  // the piece repeated, from any offset in it
    while (expected.size() < kFileBlock + piece_.size()) expected += piece_;
    expectFileHolds(out(), bytes, [&](std::uint64_t at) {
      return expected.data() + at % piece_.size();
    });
  }

  // A body of `bytes` that does not fit under the limits in `options`:
  // the out-of-memory report, and no body in the file.
  void expectOutOfMemory(std::uint64_t bytes, const RunOptions& options) {
    ScriptServer server(bodyOf(bytes));
    const RunResult r = fetchWith(
        server.port(), {"--f_body", "--buf=1048576", outArg()}, options);
    expectFailure(
        r, std::string("Memory allocation failed\n") + kHeaderEndOnStdout);
    EXPECT_EQ("", readFile(out()));
  }

  std::string piece_;
};

TEST_F(StoreLimits, GibibyteBodyWhole) {
  constexpr std::uint64_t kBodyBytes = std::uint64_t{1} << 30;
  // The 32-bit program has the 4 GiB of address space 64-bit Windows gives
  // it: under qemu the machine's set-up gives every start the whole guest
  // address space (scripts/setup.sh, scripts/binfmt/).
  RunOptions options;
  options.timeout = std::chrono::seconds(300);
  // The server waits for the connection as long as the run may take.
  ScriptServer server(bodyOf(kBodyBytes), 1,
                      options.timeout * test::testedProgram().timeoutScale);
  const RunResult r = fetchWith(
      server.port(), {"--f_body", "--buf=1048576", outArg()}, options);
  expectSuccess(r);
  EXPECT_EQ(kHeaderEndOnStdout, r.out);
  expectBodyInFile(kBodyBytes);
  // A server that gave up on a slow receiver closes in order, which the
  // program rightly takes for the end: that run tested nothing.
  EXPECT_EQ(std::vector<std::string>{}, server.problems());
}

// 4 GiB: more than a 32-bit process can address. The 32-bit program meets
// the end of its own address space; every other build gets a limit of
// 256 MiB on its address space.
TEST_F(StoreLimits, BodyBeyondTheAddressSpaceFailsCleanly) {
  const test::TestedProgram& program = test::testedProgram();
  if (program.windows() && !program.windows32()) {
    GTEST_SKIP() << "a 64-bit Windows program has terabytes of address "
                    "space, and Wine offers no way to give it less";
  }
  RunOptions options;
  options.timeout = std::chrono::seconds(300);
  if (!program.windows()) {
    const std::string why =
        test::whyLimitBindsMoreThanTheProgram(test::Limit::kAddressSpace);
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    options.addressSpaceLimit = 256u << 20;
  }
  expectOutOfMemory(std::uint64_t{4} << 30, options);
}

// Under a limit on the program's data (ulimit -d, RLIMIT_DATA), which Linux
// checks when the store's reserved pages are made writable, a body that does
// not fit ends in the out-of-memory report, the store's reservation
// notwithstanding: 256 MiB under a limit of 128 MiB.
TEST_F(StoreLimits, BodyBeyondTheDataLimitFailsCleanly) {
  if (test::testedProgram().windows()) {
    GTEST_SKIP() << "Windows limits a process's committed memory only "
                    "through a job object, which Wine takes and does not "
                    "apply (see MemoryStreamGrowth.DataLimitRefusesRoomPastIt)";
  }
  if (const std::string why =
          test::whyLimitBindsMoreThanTheProgram(test::Limit::kData);
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  RunOptions options;
  options.timeout = std::chrono::seconds(120);
  options.dataLimit = std::uint64_t{128} << 20;
  expectOutOfMemory(std::uint64_t{256} << 20, options);
}

// A server that never stops sending: the store refuses the byte that would
// take the body past the 4294967295 bytes it can hand out as soon as it
// arrives, without waiting for a close that never comes. The address space
// is limited to 9 GiB: the store's first reservation is then 8 GiB, room for
// the 4 GiB the body takes without a move (a build that cannot move pages
// copies the store, and needs the old place and the new one at once), and a
// store that went on growing ends in the out-of-memory report at 8 GiB
// instead of taking the machine.
TEST_F(StoreLimits, EndlessBodyStopsAtTheLimit) {
  if (const std::string why = whyGigabytesCannotBeSent(); !why.empty())
    GTEST_SKIP() << "the body's 4 GiB are held only " << why;
  const test::GigabytesTurn turn;
  ScriptServer server(Script{Action::readRequest(), Action::send(kOkHeader),
                             Action::sendRepeated(piece_, UINT64_MAX),
                             Action::close()});
  RunOptions options;
  options.timeout = std::chrono::seconds(300);
  options.addressSpaceLimit = std::uint64_t{9} << 30;
  const RunResult r = fetchWith(
      server.port(), {"--f_body", "--buf=1048576", outArg()}, options);
  expectFailure(r, std::string("brindlefetch.stream.StreamException: Stream "
                               "too big\n") +
                       kHeaderEndOnStdout);
  EXPECT_EQ("", readFile(out()));
}

}  // namespace
}  // namespace brindlefetch
