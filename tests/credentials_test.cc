// The user name and password out of the process list: while a download runs,
// another process reading the program's command line (/proc/PID/cmdline, as
// ps does) finds blanks where the --user and --pass values stood, and the
// request still carries the credentials themselves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "script_server.h"
#include "test_util.h"

namespace brindlefetch {
namespace {

using testing::Action;
using testing::RunOptions;
using testing::runProgram;
using testing::RunResult;
using testing::ScriptServer;
using testing::shown;

// A file of /proc, whose size reads as 0 until it is read to its end.
std::string readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  std::string bytes = testing::readAll(fd);
  ::close(fd);
  return bytes;
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) {
    text += arg;
    text += '\0';
  }
  return text;
}

TEST(CommandLineCredentials, BlankedWhileTheDownloadRuns) {
  struct Case {
    std::vector<std::string> args;  // behind the program and --host, --port
    std::vector<std::string> seen;  // the same, as /proc/PID/cmdline shows it
    std::string authorization;      // the request's credentials line
  };
  const Case cases[] = {
      {{"--user=alice", "--pass=s3cr3t-pw", "--s_body"},
       {"--user=     ", "--pass=         ", "--s_body"},
       "Authorization: Basic YWxpY2U6czNjcjN0LXB3\r\n"},
      // The value as the next argument, a short form, repeated options.
      {{"--pass", "wrong", "-user=alice", "--s_body", "-pass=s3cr3t-pw"},
       {"--pass", "     ", "-user=     ", "--s_body", "-pass=         "},
       "Authorization: Basic YWxpY2U6czNjcjN0LXB3\r\n"},
      // One argument read as several words: only the value's bytes go; a
      // word no option takes stays, and so does what follows "--".
      {{"--s_body --user=al --pass=se cret", "--", "--pass=not-read"},
       {"--s_body --user=   --pass=   cret", "--", "--pass=not-read"},
       "Authorization: Basic YWw6c2U=\r\n"},
      {{"--user", "bob", "--pass", "my s3cr3t", "--s_body"},
       {"--user", "   ", "--pass", "         ", "--s_body"},
       "Authorization: Basic Ym9iOm15IHMzY3IzdA==\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(joined(c.args)));
    // The server answers at once, reads the request, then holds the
    // connection open until it is destroyed: once the request is in, the
    // program has parsed its options and waits for the end of the body.
    auto server = std::make_unique<ScriptServer>(testing::Script{
        Action::send("HTTP/1.0 200 OK\r\n\r\nbody"), Action::readRequest(),
        Action::pause(testing::kSocketWait)});
    const std::string port = std::to_string(server->port());
    std::vector<std::string> argv = {"brindlefetch", "--host=127.0.0.1",
                                     "--port=" + port};
    std::vector<std::string> seen = argv;
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    seen.insert(seen.end(), c.seen.begin(), c.seen.end());

    std::atomic<int> pid{0};
    RunResult run;
    std::thread runner([&] {
      RunOptions options;
      options.timeout = std::chrono::seconds(30);
      options.started = [&](int p) { pid = p; };
      run = runProgram(BRINDLEFETCH_EXE, argv, options);
    });
    // The request has arrived: the options have been parsed.
    const std::string request = server->request();
    const auto deadline =
        std::chrono::steady_clock::now() + testing::kSocketWait;
    while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string cmdline =
        pid == 0 ? std::string("(no process)")
                 : readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    server.reset();  // closes the connection: the download ends
    runner.join();

    EXPECT_EQ(shown(joined(seen)), shown(cmdline));
    EXPECT_EQ(std::string::npos, cmdline.find("s3cr3t"));
    EXPECT_NE(std::string::npos, request.find(c.authorization))
        << shown(request);
    EXPECT_TRUE(run.exited && run.exitCode == 0) << run.describe();
    EXPECT_EQ("\r\r\nbody", run.out);  // the end of the header, then the body
  }
}

}  // namespace
}  // namespace brindlefetch
