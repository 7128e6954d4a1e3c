// The real program against peers and local conditions that do their worst:
// a server that trickles, one with a header line of megabytes or a hundred
// thousand header lines, one that resets half way or hangs up before reading,
// a huge random body; an output name that cannot be a file, a full device, a
// host that does not resolve or does not answer. Each run must end with the
// exact bytes expected: on failure one report line on standard output,
// nothing on standard error, status 1, never death by a signal, and no
// partial body stored as if it were complete.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "run_program.h"
#include "script_server.h"

namespace brindlefetch {
namespace {

using std::chrono::milliseconds;
using testing::Action;
using testing::RunOptions;
using testing::runProgram;
using testing::RunResult;
using testing::Script;
using testing::ScriptServer;
using testing::StdoutMode;

constexpr char kOkHeader[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
// The end of the header as standard output shows it: the CR LF written at
// the empty line gains a CR in front of its LF.
constexpr char kHeaderEndOnStdout[] = "\r\r\n";
constexpr char kResetReport[] =
    "brindlefetch.stream.ReadException: Unable to receive from socket: "
    "Connection reset by peer\n";
constexpr char kNoDataReport[] =
    "brindlefetch.stream.ReadException: not enough data in stream\n";
constexpr char kWriteReport[] =
    "brindlefetch.stream.WriteException: Unable to write to stream\n";

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Every byte value, several times over, LF and CR and 0xFF included.
std::string allByteValues(std::size_t copies) {
  std::string bytes;
  for (std::size_t c = 0; c < copies; ++c) {
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  }
  return bytes;
}

// A run that must fail: status 1 by exit, nothing on standard error, and
// standard output exactly `out` (which holds the one report line).
void expectFailure(const RunResult& r, const std::string& out) {
  EXPECT_TRUE(r.exited) << r.describe();
  EXPECT_FALSE(r.signaled) << r.describe();
  EXPECT_EQ(1, r.exitCode) << r.describe();
  EXPECT_EQ("", r.err);
  EXPECT_EQ(out, r.out);
}

void expectSuccess(const RunResult& r) {
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.describe();
  EXPECT_EQ("", r.err);
}

// Each test runs in a temporary directory of its own, removed at the end.
class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("bf-hostile-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  RunResult fetch(std::uint16_t port, const std::vector<std::string>& extra,
                  RunOptions options = {}) {
    std::vector<std::string> args = {"brindlefetch", "--host=127.0.0.1",
                                     "--port=" + std::to_string(port),
                                     "--path=/x"};
    args.insert(args.end(), extra.begin(), extra.end());
    options.timeout = std::chrono::seconds(60);
    return runProgram(BRINDLEFETCH_EXE, args, options);
  }

  std::string outArg() const { return "--output=" + out().string(); }
  std::filesystem::path out() const { return dir_ / "out.bin"; }

  std::filesystem::path dir_;
};

using HostileServer = HostileTest;

TEST_F(HostileServer, TrickleOneBytePerWrite) {
  const std::string header =
      "HTTP/1.1 200 OK\r\nServer: slow\r\nContent-Length: 512\r\n\r\n";
  const std::string body = allByteValues(2);
  Script script{Action::readRequest()};
  for (char c : header + body) {
    script.push_back(Action::send(std::string(1, c)));
    // 2 ms: the server's pause counts whole milliseconds left, so a pause
    // of 1 ms would end at once.
    script.push_back(Action::pause(milliseconds(2)));
  }
  ScriptServer server(script);

  const RunResult r =
      fetch(server.port(), {"--s_head", "--f_head", "--f_body", outArg()});
  expectSuccess(r);
  EXPECT_EQ("HTTP/1.1 200 OK\r\nServer: slow\r\nContent-Length: 512\r\n\r\r\n",
            r.out);
  EXPECT_TRUE(header + body == readFile(out()));
  EXPECT_EQ(0u, server.problems().size());
}

TEST_F(HostileServer, TenMebibyteHeaderLine) {
  // The line reader takes one byte per receive: about ten million receives,
  // a few seconds.
  constexpr std::uint64_t kLineBytes = 10 * 1024 * 1024;
  std::string value;
  value.reserve(kLineBytes);
  const std::string pattern = "0123456789abcdefghijklmnopqrstuvwxyz";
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

TEST_F(HostileServer, HundredThousandHeaderLines) {
  constexpr int kLines = 100000;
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

// A connection cut by a reset is a failure wherever it falls: nothing that
// arrived before it may pass for a whole response.
TEST_F(HostileServer, ResetIsOneReportAndNoBody) {
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> args;
    std::string out;   // standard output
    std::string file;  // the output file afterwards
  };
  const std::string partialBody(100000, 'b');
  const Case cases[] = {
      {"mid header",
       {Action::readRequest(), Action::send("HTTP/1.1 200 OK\r\nContent-Le"),
        Action::reset()},
       {"--f_head", "--f_body", "--s_body"},
       kResetReport,
       ""},
      {"mid header with s_head",
       {Action::readRequest(), Action::send("HTTP/1.1 200 OK\r\nContent-Le"),
        Action::reset()},
       {"--s_head", "--f_head"},
       // A printed line is handed over at once, before the report.
       std::string("HTTP/1.1 200 OK\r\n") + kResetReport,
       ""},
      {"right after the blank line",
       {Action::readRequest(), Action::send("HTTP/1.1 200 OK\r\n\r"),
        Action::reset()},
       {"--f_head", "--f_body"},
       std::string(kResetReport) + kHeaderEndOnStdout,
       "HTTP/1.1 200 OK\r\n\r\n"},
      {"mid body",
       {Action::readRequest(), Action::send(kOkHeader),
        Action::send(partialBody), Action::reset()},
       {"--f_head", "--f_body", "--s_body"},
       std::string(kResetReport) + kHeaderEndOnStdout,
       kOkHeader},
      {"mid body, one byte per receive",
       {Action::readRequest(), Action::send(kOkHeader),
        Action::send(partialBody), Action::reset()},
       {"--f_body", "--buf=1"},
       std::string(kResetReport) + kHeaderEndOnStdout,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.script);
    std::vector<std::string> args = c.args;
    args.push_back(outArg());
    const RunResult r = fetch(server.port(), args);
    expectFailure(r, c.out);
    EXPECT_EQ(c.file, readFile(out()));
  }
}

TEST_F(HostileServer, ClosesBeforeReadingTheRequest) {
  ScriptServer server(Script{Action::closeWithoutReading()});
  const RunResult r = fetch(server.port(), {"--f_head", "--f_body", outArg()});
  // The header phase sees the end at once: one empty line, so the header
  // text is CR LF alone and the byte dropped before the body never comes.
  expectFailure(r, std::string(kNoDataReport) + kHeaderEndOnStdout);
  EXPECT_EQ("\r\n", readFile(out()));
}

TEST_F(HostileServer, RandomBodyOf256Mebibytes) {
  constexpr std::size_t kBodyBytes = 256u * 1024 * 1024;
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

  // Compared block by block, so the test holds one copy of the body only.
  ASSERT_EQ(kBodyBytes, std::filesystem::file_size(out()));
  std::ifstream in(out(), std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::size_t at = 0; at < kBodyBytes; at += block.size()) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    ASSERT_EQ(block.size(), static_cast<std::size_t>(in.gcount()));
    if (std::memcmp(block.data(), body->data() + at, block.size()) != 0) {
      const auto diff = std::mismatch(block.begin(), block.end(),
                                      body->begin() + static_cast<long>(at));
      FAIL() << "first difference at byte "
             << at + static_cast<std::size_t>(diff.first - block.begin());
    }
  }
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
        testing::respondAndClose({std::string(kOkHeader) + "body"}));
    const RunResult r = fetch(server.port(), {"--f_head", "--f_body",
                                              "--output=" + c.output.string()});
    expectFailure(r,
                  "brindlefetch.stream.OpenException: Cannot open or "
                  "create file '" +
                      c.output.string() + "'\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
  }
}

// Below, at and above the file's 8192-byte buffer: held bytes fail at the
// flush, a whole block fails at its direct write.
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
      {"body of 1 MiB", 1 << 20, {"--f_body", "--buf=65536"}},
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

// Resolution and connection come before the output file is opened, so a
// download that cannot start leaves an existing file as it was.
TEST_F(HostileLocal, ExistingFileUntouchedWhenNoConnection) {
  const std::string portArg = "--port=" + std::to_string(testing::unusedPort());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"host does not resolve",
       {"--host=no-such-host.invalid", "--port=80"},
       "brindlefetch.runtime.Exception: host or IP ?\n"},
      {"nothing listens",
       {"--host=127.0.0.1", portArg, "--retry=2"},
       // The report bypasses the buffer that holds the retry lines.
       "brindlefetch.runtime.Exception: can't connect.\n"
       "@retry 1 / 2\r\n@retry 2 / 2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept = "kept from before\n" + allByteValues(1);
    writeFile(out(), kept);
    std::vector<std::string> args = {"brindlefetch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--path=/x", "--f_head", "--f_body", outArg()});
    const RunResult r = runProgram(BRINDLEFETCH_EXE, args);
    expectFailure(r, c.out);
    EXPECT_TRUE(kept == readFile(out()));
  }
}

}  // namespace
}  // namespace brindlefetch
