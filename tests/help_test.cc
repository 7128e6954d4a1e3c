// The help screen as the program prints it: the real executable run without
// arguments, its standard output compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "options/version.h"
#include "run_program.h"
#include "test_util.h"

namespace brindlefetch {
namespace {

using test::OutputKind;
using test::outputKindName;
using test::OutputTarget;
using test::RunOptions;
using test::runProgram;
using test::RunResult;
using test::ScopedTempDir;
using test::stdoutOnDescriptor;

// 79 dashes: the rule has always been one short of 80.
#define RULE                                                                  \
  "-------------------------------------------------------------------------" \
  "------"

constexpr std::string_view kHead =
    "Brindle-Fetch " BRINDLEFETCH_VERSION "\r\n" RULE "\r\n";

constexpr std::string_view kRows =
    "--host=<...>  \tThe host name or IP address. Not compatible with IPv6.\r\n"
    "--path=/      \tDemand a path to the host. If unspecified \"/\".\r\n"
    "--port=80     \tThe destination port number. If you use unspecified 80."
    "\r\n"
    "--user=<?>    \tIf necessary connection users name.\r\n"
    "--pass=<?>    \tPassword for the user name.\r\n"
    "--ua=<?>      \tUser-Agent. If unspecified \"Tarnwex/version\"\r\n"
    "--lang=<?>    \tAccept-Language. If necessary\r\n"
    "--s_head      \tExport standard output to the header.\r\n"
    "--s_body      \tExport standard output to the body.\r\n"
    "--f_head      \tExport to a file header.\r\n"
    "--f_body      \tExport to a file body.\r\n"
    "--output=<...>\t\"f_head\" or \"f_body\" in the case of output file name."
    "\r\n"
    "--retry=0     \tNumber of reconnecting.\r\n"
    "--wait=500    \tWaiting time(ms).If unspecified 500ms.\r\n"
    "--size=<?>    \tRange.\r\n"
    "--buf=1024    \tRead block size. If unspecified 1024byte\r\n" RULE "\r\n";

constexpr std::string_view kCredit =
    "Thanks to Google Translate for the English wording. "
    "https://translate.google.com/\r\n";

#undef RULE

std::string wholeScreen() {
  return std::string(kHead) + std::string(kRows) + std::string(kCredit);
}

// Guards the literals above against a slip of the hand.
constexpr std::size_t lineEnds(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}
static_assert(lineEnds(kHead) + lineEnds(kRows) + lineEnds(kCredit) == 20);
static_assert(kHead.substr(20).size() == 81 &&
              kHead.substr(20).find_first_not_of('-') == 79 &&
              kHead.substr(20 + 79) == "\r\n");

// Runs the program without arguments, its standard output on `stdoutFd`. The
// caller reads standard output afterwards: the outputs here are small enough
// for any pipe or socket buffer.
RunResult runWithStdoutOn(int stdoutFd) {
  RunOptions options = stdoutOnDescriptor(stdoutFd);
  options.timeout = std::chrono::seconds(30);
  return test::runTested({}, options);
}

// Runs the program without arguments with its standard output on `kind`,
// and checks that the whole screen arrived there, exactly.
void expectScreenOn(OutputKind kind) {
  const ScopedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  OutputTarget target(kind, dir.path());
  ASSERT_TRUE(target.ok());
  const RunResult run = runWithStdoutOn(target.fd());
  const std::string out = target.finish();
  EXPECT_EQ(0, run.exitCode) << run.describe();
  EXPECT_EQ("", run.err);
  EXPECT_EQ(wholeScreen(), out);
}

// The same bytes on every kind of standard output. The null device takes
// them all and says nothing back.
TEST(HelpScreen, SameBytesOnEveryKindOfOutput) {
  for (const OutputKind kind : {OutputKind::kPipe, OutputKind::kFile}) {
    SCOPED_TRACE(outputKindName(kind));
    expectScreenOn(kind);
  }
  SCOPED_TRACE("null device");
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const RunResult run = runWithStdoutOn(fd);
  ::close(fd);
  EXPECT_EQ(0, run.exitCode) << run.describe();
  EXPECT_EQ("", run.err);
}

// A terminal gets no other line ends than a file or a pipe.
TEST(HelpScreen, SameBytesOnATerminal) {
  if (test::testedProgram().windows()) {
    GTEST_SKIP() << "Wine's console on a terminal moves the cursor with "
                    "escape sequences and expands tabs: a Windows program's "
                    "output is byte-exact only on pipes, files and devices";
  }
  expectScreenOn(OutputKind::kTerminal);
}

// Standard output is flushed after each rule and after the credit line, and
// only then: on a socket that keeps the boundaries of each write, the screen
// arrives in exactly three pieces.
TEST(HelpScreen, FlushedAfterEachRuleAndTheCredit) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds));
  const RunResult run = runWithStdoutOn(fds[0]);
  ::close(fds[0]);
  std::vector<std::string> pieces;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    pieces.emplace_back(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[1]);
  EXPECT_EQ(0, run.exitCode) << run.describe();
  EXPECT_EQ("", run.err);
  const std::vector<std::string> expected = {
      std::string(kHead), std::string(kRows), std::string(kCredit)};
  EXPECT_EQ(expected, pieces);
}

}  // namespace
}  // namespace brindlefetch
