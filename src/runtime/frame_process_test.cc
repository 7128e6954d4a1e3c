// The frame run in this process with standard output on a file: the exit
// status and the report line for each way main can end. The whole program's
// report and its order against buffered output are program_test.cc's.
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

#include "runtime/console.h"
#include "runtime/failure.h"
#include "runtime/frame.h"
#include "test_util.h"

namespace brindlefetch {
namespace {

using test::readFile;
using test::TempDirTest;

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

}  // namespace
}  // namespace brindlefetch
