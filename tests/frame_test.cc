// The frame in a process of its own: the exit status, the report line and
// its order against buffered output, on files, pipes and terminals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/console.h"
#include "runtime/failure.h"
#include "runtime/frame.h"

namespace brindlefetch {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory per test, removed with its contents afterwards.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name =
        (std::filesystem::temp_directory_path() / "frame-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(name.data()));
    dir_ = name;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
};

struct Outcome {
  int status;
  std::string out;
};

// Runs `programMain` in the frame of this process with descriptor 1 sent to
// a file, and returns the status and what reached the file.
Outcome runInFrame(const std::filesystem::path& file,
                   MainFunction programMain) {
  // Whatever earlier tests left in the buffers goes to the real output.
  standardOutput().flush();
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int fd =
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, 1);
  ::close(fd);
  std::string args[] = {"bf", "--host=a b", "--output=\xc3\xa9"};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
  const int status = runFrame(3, argv, programMain);
  ::dup2(saved, 1);
  ::close(saved);
  return {status, readFile(file)};
}

TEST_F(FrameTest, StatusAndReportOfMain) {
  struct Case {
    const char* name;
    MainFunction programMain;
    Outcome expected;
  };
  const Case cases[] = {
      {"returns", [](const std::vector<std::string>&) { return 0; }, {0, ""}},
      {"gets the arguments as given",
       [](const std::vector<std::string>& args) {
         if (args != std::vector<std::string>{"bf", "--host=a b",
                                              "--output=\xc3\xa9"}) {
           throw Exception("unexpected arguments");
         }
         return 0;
       },
       {0, ""}},
      {"raises Exception",
       [](const std::vector<std::string>&) -> int {
         throw Exception("can't connect.");
       },
       {1, "brindlefetch.runtime.Exception: can't connect.\n"}},
      {"raises ConvError",
       [](const std::vector<std::string>&) -> int { throw ConvError(""); },
       {1, "brindlefetch.options.ConvError: \n"}},
      {"runs out of memory",
       [](const std::vector<std::string>&) -> int { throw std::bad_alloc(); },
       {1, "Memory allocation failed\n"}},
      {"raises OutOfMemoryError",
       [](const std::vector<std::string>&) -> int { throw OutOfMemoryError(); },
       {1, "Memory allocation failed\n"}},
      {"fails a range check",
       [](const std::vector<std::string>&) -> int {
         throw RangeError("unit", 7);
       },
       {1, "brindlefetch.runtime.RangeError@unit(7): Range violation\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = runInFrame(dir_ / "out", c.programMain);
    EXPECT_EQ(c.expected.status, got.status);
    EXPECT_EQ(c.expected.out, got.out);
  }
}

struct ProgramRun {
  int status = -1;  // the exit status; -1 when the program did not exit
  std::string err;  // what it wrote to standard error
};

// Runs the program with `args` (its name first) and `stdoutFd` as standard
// output, standard input on the null device and standard error on a pipe
// that is collected. A program still running after 30 seconds is killed.
// The caller reads standard output afterwards: the outputs here are small
// enough for any pipe or terminal buffer.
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

// A loopback port that nothing listens on: bound once, then released.
std::string closedPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    ADD_FAILURE() << "no loopback port: " << std::strerror(errno);
  }
  ::close(s);
  return std::to_string(ntohs(sa.sin_port));
}

// How the executable's standard output is connected.
enum class Stdout { kPipe, kFile, kTerminal };

const char* stdoutName(Stdout kind) {
  switch (kind) {
    case Stdout::kPipe:
      return "pipe";
    case Stdout::kFile:
      return "file";
    case Stdout::kTerminal:
      return "terminal";
  }
  return "?";
}

struct Captured {
  ProgramRun run;
  std::string out;
};

// Runs the executable with its standard output on `kind` and returns what
// arrived there. A terminal (a pseudo-terminal in raw mode, so bytes pass
// unchanged) has no end of file: once the program has ended, a closing mark
// is written to it and it is read up to that mark. The test keeps its
// terminal side open meanwhile, so nothing is lost to a hang-up.
Captured runCaptured(const std::filesystem::path& dir,
                     const std::vector<std::string>& args, Stdout kind) {
  Captured c;
  switch (kind) {
    case Stdout::kPipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0)
        break;
      c.run = runProgram(args, fds[1]);
      ::close(fds[1]);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        c.out.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fds[0]);
      break;
    }
    case Stdout::kFile: {
      const std::filesystem::path path = dir / "stdout";
      const int fd =
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0)
        break;
      c.run = runProgram(args, fd);
      ::close(fd);
      c.out = readFile(path);
      break;
    }
    case Stdout::kTerminal: {
      const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      char name[128];
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
          ::ptsname_r(master, name, sizeof name) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        if (master >= 0)
          ::close(master);
        break;
      }
      const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      termios mode{};
      if (terminal >= 0 && ::tcgetattr(terminal, &mode) == 0) {
        ::cfmakeraw(&mode);
        ::tcsetattr(terminal, TCSANOW, &mode);
        c.run = runProgram(args, terminal);
        constexpr std::string_view kEnd = "<end of output>";
        if (::write(terminal, kEnd.data(), kEnd.size()) ==
            static_cast<ssize_t>(kEnd.size())) {
          char buf[4096];
          pollfd p{master, POLLIN, 0};
          while (!std::string_view(c.out).ends_with(kEnd) &&
                 ::poll(&p, 1, 10000) > 0) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
              break;
            c.out.append(buf, static_cast<std::size_t>(n));
          }
          if (std::string_view(c.out).ends_with(kEnd)) {
            c.out.resize(c.out.size() - kEnd.size());
          }
        }
      }
      if (terminal >= 0)
        ::close(terminal);
      ::close(master);
      break;
    }
  }
  return c;
}

// A failure of the real program: exactly one report line with a bare LF on
// standard output, nothing on standard error, status 1.
TEST_F(FrameTest, ExecutableReportsOneLine) {
  const std::string port = closedPort();
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"brindlefetch", "--port=abc", "--host=x"},
       "brindlefetch.options.ConvError: conversion Can't convert value `abc' "
       "of type const(char)[] to type ushort\n"},
      {{"brindlefetch", "--HOST=x"},
       "brindlefetch.runtime.Exception: Unrecognized option --HOST=x\n"},
      {{"brindlefetch", "--host=127.0.0.1", "--port=" + port},
       "brindlefetch.runtime.Exception: can't connect.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const Captured got = runCaptured(dir_, c.args, Stdout::kPipe);
    EXPECT_EQ(1, got.run.status);
    EXPECT_EQ("", got.run.err);
    EXPECT_EQ(c.expected, got.out);
  }
}

// The report goes straight to the system while the retry lines wait in the
// text stream's buffer: on a file or a pipe they come after the report, at
// exit; on a terminal each line goes out when it ends, so they come first.
TEST_F(FrameTest, ReportOvertakesBufferedRetryLines) {
  const std::string port = closedPort();
  const std::string report = "brindlefetch.runtime.Exception: can't connect.\n";
  const std::string retries = "@retry 1 / 2\r\n@retry 2 / 2\r\n";
  struct Case {
    Stdout kind;
    std::string expected;
  };
  const Case cases[] = {
      {Stdout::kFile, report + retries},
      {Stdout::kPipe, report + retries},
      {Stdout::kTerminal, retries + report},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(stdoutName(c.kind));
    const Captured got = runCaptured(
        dir_,
        {"brindlefetch", "--host=127.0.0.1", "--port=" + port, "--retry=2"},
        c.kind);
    EXPECT_EQ(1, got.run.status);
    EXPECT_EQ("", got.run.err);
    EXPECT_EQ(c.expected, got.out);
  }
}

}  // namespace
}  // namespace brindlefetch

