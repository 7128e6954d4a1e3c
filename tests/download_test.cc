// Whole downloads from a real HTTP server: nginx on 127.0.0.1, started by a
// CTest fixture (scripts/nginx.sh), which BRINDLEFETCH_NGINX names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "run_program.h"
#include "test_util.h"

namespace brindlefetch {
namespace {

using test::RunOptions;
using test::StdoutMode;

using test::readFile;

class NginxDownload : public test::TempDirTest {
 protected:
  void SetUp() override {
    const std::optional<test::NginxSite> site = test::nginxSite();
    if (!site) {
      GTEST_SKIP() << "no nginx: BRINDLEFETCH_NGINX is not set (ctest sets it)";
    }
    port_ = site->port;
    root_ = site->root;
    TempDirTest::SetUp();
  }

  test::RunResult fetch(const std::string& path, std::vector<std::string> extra,
                        StdoutMode stdoutMode = StdoutMode::kDiscard) {
    std::vector<std::string> args = {"--host=127.0.0.1", "--port=" + port_,
                                     "--path=" + path};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.stdoutMode = stdoutMode;
    options.timeout = std::chrono::seconds(120);
    return test::runTested(args, options);
  }

  std::string port_;
  std::filesystem::path root_;
};

// Each body to the file, and as text on standard output.
TEST_F(NginxDownload, BodiesArriveByteForByte) {
  for (const char* name : {"empty.bin", "one.bin", "100k.bin"}) {
    SCOPED_TRACE(name);
    const std::string expected = readFile(root_ / name);
    const std::filesystem::path out = dir_ / name;
    const test::RunResult toFile =
        fetch(std::string("/") + name, {"--f_body", "--output=" + out.string()},
              StdoutMode::kCapture);
    ASSERT_TRUE(toFile.exited && toFile.exitCode == 0) << toFile.describe();
    EXPECT_EQ("", toFile.err);
    EXPECT_EQ("\r\r\n", toFile.out);  // the end of the header
    EXPECT_TRUE(expected == readFile(out));

    const test::RunResult toStdout =
        fetch(std::string("/") + name, {"--s_body"}, StdoutMode::kCapture);
    ASSERT_TRUE(toStdout.exited && toStdout.exitCode == 0)
        << toStdout.describe();
    EXPECT_EQ("", toStdout.err);
    EXPECT_TRUE("\r\r\n" + test::withCrBeforeLf(expected) == toStdout.out);
  }
}

// Larger than any buffer on the way: the body store grows many times.
TEST_F(NginxDownload, LargeBodyArrivesByteForByte) {
  const std::filesystem::path out = dir_ / "64m.bin";
  const test::RunResult r = fetch(
      "/64m.bin", {"--f_body", "--output=" + out.string(), "--buf=65536"});
  ASSERT_TRUE(r.exited && r.exitCode == 0) << r.describe();
  EXPECT_EQ("", r.err);
  const std::string expected = readFile(root_ / "64m.bin");
  const std::string got = readFile(out);
  EXPECT_EQ(expected.size(), got.size());
  EXPECT_TRUE(expected == got);
}

TEST_F(NginxDownload, DefaultBlockSizeAndHeaderInFile) {
  const std::filesystem::path out = dir_ / "both";
  const test::RunResult r =
      fetch("/100k.bin", {"--f_head", "--f_body", "--output=" + out.string()});
  ASSERT_TRUE(r.exited && r.exitCode == 0) << r.describe();
  const std::string file = readFile(out);
  const std::size_t end = file.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, end);
  EXPECT_EQ(0u, file.rfind("HTTP/1.1 200 OK\r\n", 0));
  EXPECT_NE(std::string::npos, file.find("Content-Length: 102400\r\n"));
  EXPECT_TRUE(file.substr(end + 4) == readFile(root_ / "100k.bin"));
}

TEST_F(NginxDownload, RangeAsksForTheFirstBytes) {
  const std::filesystem::path out = dir_ / "range";
  const test::RunResult r = fetch(
      "/100k.bin", {"--size=1000", "--f_body", "--output=" + out.string()});
  ASSERT_TRUE(r.exited && r.exitCode == 0) << r.describe();
  EXPECT_TRUE(readFile(out) == readFile(root_ / "100k.bin").substr(0, 1000));
}

TEST_F(NginxDownload, MissingResourceIsStillAResponse) {
  // The status line is not interpreted: a 404 page is a body like any other.
  const std::filesystem::path out = dir_ / "404";
  const test::RunResult r =
      fetch("/no-such-file", {"--f_head", "--output=" + out.string()});
  ASSERT_TRUE(r.exited && r.exitCode == 0) << r.describe();
  EXPECT_EQ(0u, readFile(out).rfind("HTTP/1.1 404 Not Found\r\n", 0));
}

}  // namespace
}  // namespace brindlefetch
