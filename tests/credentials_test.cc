// The user name and password out of the process list: while a download runs,
// another process reading the program's command line finds blanks where the
// --user and --pass values stood, and the request still carries the
// credentials themselves. Natively the reader is /proc/PID/cmdline, as ps
// reads it. For the Windows program it is command_line_reader.exe, built
// beside the program and run under the same Wine: it reads the command line
// from the program's process parameters, as Windows' process viewers do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "script_server.h"
#include "test_util.h"

namespace brindlefetch {
namespace {

using test::Action;
using test::RunOptions;
using test::RunResult;
using test::ScriptServer;
using test::shown;
using test::testedProgram;

// A file of /proc, whose size reads as 0 until it is read to its end.
std::string readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  std::string bytes = test::readAll(fd);
  ::close(fd);
  return bytes;
}

std::string joined(const std::vector<std::string>& args, char separator) {
  std::string text;
  for (const std::string& arg : args) {
    text += arg;
    text += separator;
  }
  return text;
}

// The command line of the running Windows program that listens to `port`,
// after the program's own name (which Wine spells its own way), read by
// command_line_reader.exe. It lists every brindlefetch.exe of the Wine
// prefix, one line each: tests running at once each pick their own.
std::string windowsCommandLine(const std::string& port) {
  const test::TestedProgram& program = testedProgram();
  const std::string reader =
      (std::filesystem::path(program.path).parent_path() /
       "command_line_reader.exe")
          .string();
  RunOptions options;
  options.timeout = std::chrono::seconds(60);
  const RunResult read =
      test::runBesideTested(reader, {"brindlefetch.exe"}, options);
  if (!read.exited || read.exitCode != 0) {
    return "(" + reader + ": " + read.describe() + ")";
  }
  std::istringstream lines(read.out);
  for (std::string line; std::getline(lines, line);) {
    // The reader's C library writes each LF as CR LF.
    if (line.ends_with('\r'))
      line.pop_back();
    if (line.find(" --port=" + port + " ") == std::string::npos)
      continue;
    // The name: up to the first space, or quoted.
    std::size_t end = line[0] == '"' ? line.find('"', 1) + 1 : line.find(' ');
    return line.substr(end + 1);
  }
  return "(no brindlefetch.exe with port " + port + " in: " + read.out + ")";
}

TEST(CommandLineCredentials, BlankedWhileTheDownloadRuns) {
  if (testedProgram().prefixed() && !testedProgram().windows()) {
    GTEST_SKIP() << "the process started is the runner's ("
                 << testedProgram().prefix[0]
                 << "): its /proc/PID/cmdline shows the runner's arguments, "
                    "not the program's own memory";
  }
  if (const std::string emulator = testedProgram().interpreter();
      !emulator.empty()) {
    GTEST_SKIP() << "the kernel starts the program through " << emulator
                 << " (binfmt_misc): its /proc/PID/cmdline shows the "
                    "arguments as the emulator received them, in its own "
                    "memory, not the copy the program blanks";
  }
  if (testedProgram().windows32()) {
    GTEST_SKIP() << "Wine (8.0) shows no other process where a 32-bit "
                    "program's process parameters are: ProcessBasicInformation "
                    "gives a process environment block without them, and "
                    "ProcessWow64Information gives 1 instead of the 32-bit "
                    "block's address; the 64-bit program's case stands for "
                    "both";
  }
  struct Case {
    std::vector<std::string> args;  // behind the program and --host, --port
    std::vector<std::string> seen;  // the same, as /proc/PID/cmdline shows it
    std::string windowsSeen;        // the same, as Windows shows it
    std::string authorization;      // the request's credentials line
  };
  const Case cases[] = {
      {{"--user=alice", "--pass=s3cr3t-pw", "--s_body"},
       {"--user=     ", "--pass=         ", "--s_body"},
       "--user=      --pass=          --s_body",
       "Authorization: Basic YWxpY2U6czNjcjN0LXB3\r\n"},
      // The value as the next argument, a short form, repeated options.
      {{"--pass", "wrong", "-user=alice", "--s_body", "-pass=s3cr3t-pw"},
       {"--pass", "     ", "-user=     ", "--s_body", "-pass=         "},
       "--pass       -user=      --s_body -pass=         ",
       "Authorization: Basic YWxpY2U6czNjcjN0LXB3\r\n"},
      // One argument read as several words: from the first value to the
      // argument's end, words no option takes (the rest of a secret given
      // with blanks) and later options alike; what follows "--" stays.
      {{"--s_body --user=al --pass=se cret", "--", "--pass=not-read"},
       {"--s_body --user=                 ", "--", "--pass=not-read"},
       "\"--s_body --user=                 \" -- --pass=not-read",
       "Authorization: Basic YWw6c2U=\r\n"},
      {{"--user=alice", "--pass=correct horse battery", "--s_body"},
       {"--user=     ", "--pass=                     ", "--s_body"},
       "--user=      \"--pass=                     \" --s_body",
       "Authorization: Basic YWxpY2U6Y29ycmVjdA==\r\n"},
      {{"--user", "bob", "--pass", "my s3cr3t", "--s_body"},
       {"--user", "   ", "--pass", "         ", "--s_body"},
       "--user     --pass \"         \" --s_body",
       "Authorization: Basic Ym9iOm15IHMzY3IzdA==\r\n"},
      // Quotes and backslashes, which the Windows command line spells with
      // escapes that go with the value, and characters beyond ASCII and
      // beyond 16 bits (two UTF-16 units each on Windows).
      {{"--user=alice", "--pass=s3cr\"et x", "--s_body",
        "--ua=a --pass=tw\\\"o", "--pass",
        "\xc3\xa4\xe2\x82\xac\xf0\x9d\x84\x9ez", "--", "--pass=stays"},
       {"--user=     ", "--pass=         ", "--s_body",
        "--ua=a --pass=     ", "--pass", "          ", "--", "--pass=stays"},
       "--user=      \"--pass=          \" --s_body \"--ua=a --pass=       \" "
       "--pass       -- --pass=stays",
       "Authorization: Basic YWxpY2U6w6TigqzwnYSeeg==\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(joined(c.args, ' ')));
    // The server answers at once, reads the request, then holds the
    // connection open until it is destroyed: once the request is in, the
    // program has parsed its options and waits for the end of the body.
    auto server = std::make_unique<ScriptServer>(
        test::Script{Action::send("HTTP/1.0 200 OK\r\n\r\nbody"),
                     Action::readRequest(), Action::pause(test::kSocketWait)});
    const std::string port = std::to_string(server->port());
    std::vector<std::string> args = {"--host=127.0.0.1", "--port=" + port};
    std::vector<std::string> seen = {"brindlefetch"};
    seen.insert(seen.end(), args.begin(), args.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    seen.insert(seen.end(), c.seen.begin(), c.seen.end());

    std::atomic<int> pid{0};
    RunResult run;
    std::thread runner([&] {
      RunOptions options;
      options.timeout = std::chrono::seconds(30);
      options.started = [&](int p) { pid = p; };
      // Wine hands the program its arguments as they are only when they
      // come in UTF-8.
      options.environment = {"LC_ALL=C.UTF-8"};
      run = test::runTested(args, options);
    });
    // The request has arrived: the options have been parsed.
    const std::string request = server->request();
    std::string cmdline;
    if (testedProgram().windows()) {
      cmdline = windowsCommandLine(port);
      EXPECT_EQ(shown("--host=127.0.0.1 --port=" + port + " " + c.windowsSeen),
                shown(cmdline));
    } else {
      const auto deadline =
          std::chrono::steady_clock::now() + test::kSocketWait;
      while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      cmdline = pid == 0
                    ? std::string("(no process)")
                    : readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
      EXPECT_EQ(shown(joined(seen, '\0')), shown(cmdline));
    }
    server.reset();  // closes the connection: the download ends
    runner.join();

    for (const char* word : {"s3cr", "cret", "horse", "battery"}) {
      EXPECT_EQ(std::string::npos, cmdline.find(word)) << word;
    }
    EXPECT_NE(std::string::npos, request.find(c.authorization))
        << shown(request);
    EXPECT_TRUE(run.exited && run.exitCode == 0) << run.describe();
    EXPECT_EQ("\r\r\nbody", run.out);  // the end of the header, then the body
  }
}

}  // namespace
}  // namespace brindlefetch
