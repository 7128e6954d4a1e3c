// The output file on a system whose close fails, as a network file system or
// a quota reports a delayed write's failure. This test binary puts its own
// close in front of the C library's (the program's library is linked into
// it, so the program's calls land here); it passes every call on unchanged
// unless a test has named a file whose close is to fail. The descriptor is
// released all the same, as the system does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/main.h"
#include "os/os.h"
#include "runtime/failure.h"
#include "script_server.h"
#include "stream/buffered_file.h"
#include "test_util.h"

namespace {

std::mutex failingMutex;
std::string failingPath;  // guarded by failingMutex; empty: none fails
std::atomic<int> failedCloses{0};

// The file a descriptor is open on, or "".
std::string pathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n))
               : std::string();
}

}  // namespace

extern "C" int close(int fd) {
  using Close = int (*)(int);
  static const Close real =
      reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "close"));
  bool fail = false;
  {
    std::lock_guard<std::mutex> guard(failingMutex);
    fail = !failingPath.empty() && pathOf(fd) == failingPath;
  }
  const int result = real(fd);
  if (!fail)
    return result;
  ++failedCloses;
  errno = EIO;
  return -1;
}

namespace brindlefetch {
namespace {

namespace fs = std::filesystem;
using test::Action;
using test::failureOf;
using test::readFile;
using test::ScriptServer;

constexpr char kWriteFailure[] =
    "brindlefetch.stream.WriteException: Unable to write to stream";

class FailingCloseTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    failedCloses = 0;
    path_ = fs::weakly_canonical(dir_ / "out.bin").string();
  }
  void TearDown() override { failCloseOf(""); }

  static void failCloseOf(const std::string& path) {
    std::lock_guard<std::mutex> guard(failingMutex);
    failingPath = path;
  }

  std::string path_;
};

// The layer reports the close's result; the handle is released either way.
TEST_F(FailingCloseTest, SystemLayerReportsTheFailure) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    const os::FileHandle h = os::openNewOutput(path_);
    ASSERT_NE(os::kInvalidFile, h);
    failCloseOf(failing ? path_ : "");
    EXPECT_EQ(!failing, os::closeFile(h));
    failCloseOf("");
    // Released: the descriptor is no longer open.
    EXPECT_EQ("", pathOf(static_cast<int>(h)));
  }
}

// What the buffer still holds is written, then the close fails: the failure
// comes out of close, and the handle is never closed a second time.
TEST_F(FailingCloseTest, BufferedFileCloseRaises) {
  {
    BufferedFile file(path_, kModeNewOutput, 8192);
    const std::string text = "held in the buffer";
    file.writeBytes(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    failCloseOf(path_);
    EXPECT_EQ(kWriteFailure, failureOf<WriteException>([&] { file.close(); }));
    EXPECT_FALSE(file.isOpen());
  }
  EXPECT_EQ(1, failedCloses.load());
  EXPECT_EQ("held in the buffer", readFile(path_));
}

// The whole download, its output file's close failing: the run fails with
// the write failure (status 1 in the frame) instead of ending as a success.
TEST_F(FailingCloseTest, DownloadFailsWhenTheOutputFileCloseFails) {
  struct Case {
    const char* name;
    const char* flags;
    const char* expectedFile;
  };
  const Case cases[] = {
      {"body to the file", "--f_body", "the body"},
      {"header to the file, no body", "--f_head", "HTTP/1.1 200 OK\r\n\r\n"},
      {"header and body", "--f_head --f_body",
       "HTTP/1.1 200 OK\r\n\r\nthe body"},
  };
  for (const Case& c : cases) {
    for (const bool failing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (failing ? ", failing" : ""));
      ScriptServer server({Action::readRequest(),
                           Action::send("HTTP/1.1 200 OK\r\n\r\nthe body"),
                           Action::close()});
      std::vector<std::string> args = {
          "bf", "--host=127.0.0.1", "--port=" + std::to_string(server.port()),
          "--output=" + path_};
      const std::string flags = c.flags;
      for (std::size_t at = 0; at < flags.size();) {
        const std::size_t end = std::min(flags.find(' ', at), flags.size());
        args.push_back(flags.substr(at, end - at));
        at = end + 1;
      }
      failedCloses = 0;
      failCloseOf(failing ? path_ : "");
      EXPECT_EQ(failing ? kWriteFailure : "no failure",
                failureOf<WriteException>([&] { brindlefetch::main(args); }));
      failCloseOf("");
      EXPECT_EQ(failing ? 1 : 0, failedCloses.load());
      EXPECT_EQ(c.expectedFile, readFile(path_));
      EXPECT_TRUE(server.waitUntilDone());
    }
  }
}

}  // namespace
}  // namespace brindlefetch
