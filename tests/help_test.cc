// The help screen as the program prints it: the real executable run without
// arguments, its standard output compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace brindlefetch {
namespace {

struct ProgramRun {
  int status = -1;  // the exit status; -1 when the program did not exit
  std::string err;  // what it wrote to standard error
};

// Runs the program with `args` (its name first) and `stdoutFd` as standard
// output, standard input on the null device and standard error on a pipe
// that is collected. A program still running after 30 seconds is killed.
// The caller reads standard output afterwards: the outputs here are small
// enough for any pipe or socket buffer.
ProgramRun runProgram(const std::vector<std::string>& args, int stdoutFd) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.data()));
  argv.push_back(nullptr);
  ProgramRun run;
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0)
    return run;
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(stdoutFd, 1);
    ::dup2(err[1], 2);
    ::execv(BRINDLEFETCH_EXE, argv.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(err[1]);
  if (pid < 0) {
    ::close(err[0]);
    return run;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{err[0], POLLIN, 0};
    const int ready =
        left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n > 0) {
      run.err.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  return run;
}

std::string readAll(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return data;
    }
  }
}

// 79 dashes: the rule has always been one short of 80.
#define RULE                                                                  \
  "-------------------------------------------------------------------------" \
  "------"

constexpr std::string_view kHead = "Brindle-Fetch 1.00\r\n"  //
    RULE "\r\n";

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

TEST(HelpScreen, ExpectedTextHasTwentyLinesAndA79DashRule) {
  // Guards the literal above against a slip of the hand.
  const std::string screen = wholeScreen();
  EXPECT_EQ(20, std::count(screen.begin(), screen.end(), '\n'));
  EXPECT_EQ(std::string(79, '-') + "\r\n", kHead.substr(20));
}

TEST(HelpScreen, BytesOnAPipe) {
  int fds[2];
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
  const ProgramRun run = runProgram({"brindlefetch"}, fds[1]);
  ::close(fds[1]);
  const std::string out = readAll(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  EXPECT_EQ(wholeScreen(), out);
}

TEST(HelpScreen, BytesInARedirectedFile) {
  std::string dir =
      (std::filesystem::temp_directory_path() / "help-XXXXXX").string();
  ASSERT_NE(nullptr, ::mkdtemp(dir.data()));
  const std::filesystem::path path = std::filesystem::path(dir) / "screen";
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const ProgramRun run = runProgram({"brindlefetch"}, fd);
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  const std::string out{std::istreambuf_iterator<char>(in), {}};
  in.close();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  EXPECT_EQ(wholeScreen(), out);
}

TEST(HelpScreen, NullDevice) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const ProgramRun run = runProgram({"brindlefetch"}, fd);
  ::close(fd);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
}

// Standard output is flushed after each rule and after the credit line, and
// only then: on a socket that keeps the boundaries of each write, the screen
// arrives in exactly three pieces.
TEST(HelpScreen, FlushedAfterEachRuleAndTheCredit) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds));
  const ProgramRun run = runProgram({"brindlefetch"}, fds[0]);
  ::close(fds[0]);
  std::vector<std::string> pieces;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    pieces.emplace_back(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[1]);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  const std::vector<std::string> expected = {
      std::string(kHead), std::string(kRows), std::string(kCredit)};
  EXPECT_EQ(expected, pieces);
}

}  // namespace
}  // namespace brindlefetch
