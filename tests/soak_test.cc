// Whole downloads in a row from a real HTTP server (nginx on 127.0.0.1,
// started by a CTest fixture, which BRINDLEFETCH_NGINX names):
// every output must match its source. And the program's own descriptors in
// the middle of a download: the standard ones, the socket and the output
// file, nothing else. Memory and descriptors at the program's exit are
// checked when these cases run under valgrind (scripts/valgrind-prefix.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "run_program.h"
#include "script_server.h"
#include "test_util.h"

namespace brindlefetch {
namespace {

using test::Action;
using test::readFile;
using test::RunOptions;
using test::runProgram;
using test::RunResult;
using test::ScriptServer;
using test::StdoutMode;
using test::TempDirTest;

using SoakNginx = TempDirTest;

// Every body nginx serves, each to the file and to standard output by turns,
// compared byte for byte with the file nginx serves.
TEST_F(SoakNginx, HundredDownloadsInARow) {
  const std::optional<test::NginxSite> site = test::nginxSite();
  if (!site) {
    GTEST_SKIP() << "no nginx: BRINDLEFETCH_NGINX is not set (ctest sets it)";
  }
  const std::string& port = site->port;
  const std::filesystem::path& root = site->root;
  constexpr int kDownloads = 100;
  const char* const names[] = {"100k.bin", "one.bin", "empty.bin"};
  const std::filesystem::path out = dir_ / "out.bin";
  RunOptions options;
  // Captured: a failed download's report line is all there is to see.
  options.stdoutMode = StdoutMode::kCapture;
  options.timeout = std::chrono::seconds(30);

  for (int i = 0; i < kDownloads; ++i) {
    const char* name = names[i % 3];
    const std::string source = readFile(root / name);
    std::filesystem::remove(out);
    const RunResult r =
        test::runTested({"--host=127.0.0.1", std::string("--port=") + port,
                         std::string("--path=/") + name, "--f_body",
                         "--output=" + out.string()},
                        options);
    ASSERT_TRUE(r.exited && r.exitCode == 0 && r.err.empty())
        << "download " << i << " of " << name << ": " << r.describe()
        << "; stdout: " << test::shown(r.out, 400);
    ASSERT_TRUE(readFile(out) == source)
        << "download " << i << ": the file differs from " << name;
  }
}

// What /proc/<pid>/fd says for each open descriptor of process `pid`:
// "0 -> /dev/null", "3 -> socket:[...]" shortened to "3 -> socket".
std::vector<std::string> descriptorsOf(int pid) {
  std::vector<std::string> found;
  const std::filesystem::path fds =
      std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    std::string target =
        std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:"))
      target = "socket";
    found.push_back(entry.path().filename().string() + " -> " + target);
  }
  std::sort(found.begin(), found.end());
  return found;
}

using ProgramDescriptors = TempDirTest;

// The server sends the header and part of the body, then holds the
// connection open; meanwhile the program's descriptors are listed.
TEST_F(ProgramDescriptors, DuringTheBodyOnlyStandardSocketAndFile) {
  if (test::testedProgram().prefixed()) {
    GTEST_SKIP() << "the process started is the runner's ("
                 << test::testedProgram().prefix[0]
                 << "), with descriptors of its own; under valgrind the "
                    "descriptors left open at exit are checked instead";
  }
  // As the system names them, for the comparison with /proc.
  const std::filesystem::path dir = std::filesystem::canonical(dir_);
  const std::filesystem::path out = dir / "out.bin";
  const std::filesystem::path stdoutFile = dir / "stdout";
  const std::string response = "HTTP/1.1 200 OK\r\n\r\npart";
  auto server = std::make_unique<ScriptServer>(
      test::Script{Action::readRequest(), Action::send(response),
                   Action::pause(std::chrono::seconds(60)), Action::close()});

  std::atomic<int> pid{0};
  RunOptions options;
  options.stdoutMode = StdoutMode::kFile;
  options.stdoutPath = stdoutFile.string();
  options.timeout = std::chrono::seconds(60);
  options.started = [&](int p) { pid = p; };
  RunResult result;
  std::thread run([&] {
    result = test::runTested(
        {"--host=127.0.0.1", "--port=" + std::to_string(server->port()),
         "--f_body", "--output=" + out.string()},
        options);
  });

  // The request has arrived; the output file opens before the header is
  // read, so the file's descriptor shows up soon after. Read until the
  // descriptors are those expected: the address sanitizer's runtime opens
  // and closes a pipe pair again and again while the program runs, and a
  // reading may catch one; a descriptor held for the body stays in every
  // reading, and the last one shows it.
  const std::string fileEntry = "4 -> " + out.string();
  const std::vector<std::string> expected = {
      "0 -> /dev/null", "1 -> " + stdoutFile.string(), "2 -> pipe",
      "3 -> socket", fileEntry};
  EXPECT_NE("", server->request());
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + test::kSocketWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pid != 0) {
      seen = descriptorsOf(pid);
      for (std::string& entry : seen) {
        if (entry.starts_with("2 -> pipe:"))
          entry = "2 -> pipe";
      }
      if (seen == expected)
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(expected, seen);

  // Ending the hold closes the connection: what came of the body is the
  // download. The response must be on its way first, or the close would
  // overtake it.
  EXPECT_TRUE(server->waitUntilSent(response.size()));
  server.reset();
  run.join();
  EXPECT_TRUE(result.exited && result.exitCode == 0)
      << result.describe() << readFile(stdoutFile);
  EXPECT_EQ("part", readFile(out));
}

}  // namespace
}  // namespace brindlefetch
