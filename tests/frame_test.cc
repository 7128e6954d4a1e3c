// The frame in a process of its own: the exit status, the report line and
// its order against buffered output, on files, pipes and terminals.
#include "runtime/frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "run_program.h"
#include "runtime/console.h"
#include "runtime/failure.h"
#include "script_server.h"
#include "test_util.h"

namespace brindlefetch {
namespace {

using testing::OutputKind;
using testing::outputKindName;
using testing::OutputTarget;
using testing::readFile;
using testing::RunOptions;
using testing::RunResult;
using testing::stdoutOnDescriptor;
using testing::TempDirTest;
using testing::unusedPort;

// A fresh directory per test, removed with its contents afterwards.
using FrameTest = TempDirTest;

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
      // The standard library's own failures: the program's Error with the
      // library's text, never an abort.
      {"lets a length_error out",
       [](const std::vector<std::string>&) -> int {
         throw std::length_error("basic_string::_M_create");
       },
       {1, "brindlefetch.runtime.Error: basic_string::_M_create\n"}},
      {"lets a system_error out",
       [](const std::vector<std::string>&) -> int {
         throw std::system_error(
             std::make_error_code(std::errc::resource_deadlock_would_occur),
             "lock");
       },
       {1, "brindlefetch.runtime.Error: lock: Resource deadlock avoided\n"}},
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

struct Captured {
  RunResult run;
  std::string out;
};

// Runs the executable with `args` (its name first) and its standard output on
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
  c.run = runProgram(BRINDLEFETCH_EXE, args, options);
  c.out = target.finish();
  return c;
}

// A failure of the real program: exactly one report line with a bare LF on
// standard output, nothing on standard error, status 1.
TEST_F(FrameTest, ExecutableReportsOneLine) {
  const std::string port = std::to_string(unusedPort());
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
    const Captured got = runCaptured(dir_, c.args, OutputKind::kPipe);
    EXPECT_EQ(1, got.run.exitCode) << got.run.describe();
    EXPECT_EQ("", got.run.err);
    EXPECT_EQ(c.expected, got.out);
  }
}

// The report goes straight to the system while the retry lines wait in the
// text stream's buffer: on a file or a pipe they come after the report, at
// exit; on a terminal each line goes out when it ends, so they come first.
TEST_F(FrameTest, ReportOvertakesBufferedRetryLines) {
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
        dir_,
        {"brindlefetch", "--host=127.0.0.1", "--port=" + port, "--retry=2"},
        c.kind);
    EXPECT_EQ(1, got.run.exitCode) << got.run.describe();
    EXPECT_EQ("", got.run.err);
    EXPECT_EQ(c.expected, got.out);
  }
}

}  // namespace
}  // namespace brindlefetch
