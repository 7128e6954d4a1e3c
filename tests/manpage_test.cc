// The manual page and the help screen must both name every option the parser
// knows: a new option that one of them leaves out fails here.
//
// The build supplies BRINDLEFETCH_MANPAGE, the path of brindlefetch.1, and
// BRINDLEFETCH_EXE, the path of the program.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "options/options.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#endif

#ifndef BRINDLEFETCH_MANPAGE
#error "BRINDLEFETCH_MANPAGE must name the manual page"
#endif
#ifndef BRINDLEFETCH_EXE
#error "BRINDLEFETCH_EXE must name the program"
#endif

static std::string readWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

static bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// True when `text` holds `prefix` + `name` not followed by another byte of a
// name, so "--s_head" is not found inside "--s_headers".
static bool containsOption(std::string_view text, std::string_view prefix,
                           std::string_view name) {
  const std::string needle = std::string(prefix) + std::string(name);
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    if (end == text.size() || !isNameByte(text[end]))
      return true;
  }
  return false;
}

// The text of the page's section `title`, from its .SH line to the next.
// The title may be written with or without quotes.
static std::string_view section(std::string_view page, std::string_view title) {
  std::string heading = "\n.SH " + std::string(title) + "\n";
  std::size_t start = page.find(heading);
  if (start == std::string_view::npos) {
    heading = "\n.SH \"" + std::string(title) + "\"\n";
    start = page.find(heading);
  }
  if (start == std::string_view::npos)
    return {};
  const std::size_t end = page.find("\n.SH ", start + heading.size());
  return page.substr(start, end == std::string_view::npos
                                ? std::string_view::npos
                                : end - start);
}

TEST(ManPage, HasTheUsualSections) {
  const std::string page = readWholeFile(BRINDLEFETCH_MANPAGE);
  ASSERT_FALSE(page.empty()) << "cannot read " << BRINDLEFETCH_MANPAGE;
  EXPECT_EQ(0u, page.rfind(".TH BRINDLEFETCH 1 ", 0));
  for (const char* title : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS",
                            "EXIT STATUS", "EXAMPLES"}) {
    EXPECT_FALSE(section(page, title).empty()) << ".SH " << title;
  }
}

TEST(ManPage, OptionsSectionNamesEveryOption) {
  const std::string page = readWholeFile(BRINDLEFETCH_MANPAGE);
  ASSERT_FALSE(page.empty()) << "cannot read " << BRINDLEFETCH_MANPAGE;
  const std::string_view options = section(page, "OPTIONS");
  ASSERT_FALSE(options.empty()) << "no .SH OPTIONS";
  for (std::string_view name : brindlefetch::kOptionNames) {
    // The page writes the dashes as roff minus signs (\-): a plain "-" may
    // be rendered as a hyphen (U+2010), which a shell does not take.
    EXPECT_TRUE(containsOption(options, "\\-\\-", name)) << "\\-\\-" << name;
    EXPECT_FALSE(containsOption(page, "--", name))
        << "--" << name << " written with plain hyphens";
  }
}

#if !defined(_WIN32)

struct ProgramRun {
  bool finished = false;  // false: it outlived the time limit and was killed
  int status = -1;        // the exit status, when it exited normally
  std::string output;     // standard output
};

// Runs `exe` with no argument, standard output on a pipe and standard input
// and error on /dev/null, for at most `limit`.
static ProgramRun runWithoutArguments(const char* exe,
                                      std::chrono::milliseconds limit) {
  ProgramRun run;
  int out[2];
  if (pipe(out) != 0)
    return run;
  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      dup2(devNull, STDIN_FILENO);
      dup2(devNull, STDERR_FILENO);
    }
    execl(exe, exe, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);

  // Read until the program closes its side of the pipe or the time is up;
  // on anything else the program is killed, so waitpid cannot hang.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool endOfOutput = false;
  while (!endOfOutput) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
    char block[4096];
    const ssize_t n = read(out[0], block, sizeof block);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    if (n == 0)
      endOfOutput = true;
    run.output.append(block, static_cast<std::size_t>(n > 0 ? n : 0));
  }
  close(out[0]);

  if (!endOfOutput)
    kill(pid, SIGKILL);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.finished = endOfOutput && WIFEXITED(wstatus);
  if (run.finished)
    run.status = WEXITSTATUS(wstatus);
  return run;
}

// The help screen's lines, each without its line end (CR LF or LF).
static std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(HelpScreen, HasARowForEveryOption) {
  const ProgramRun run =
      runWithoutArguments(BRINDLEFETCH_EXE, std::chrono::seconds(10));
  ASSERT_TRUE(run.finished) << BRINDLEFETCH_EXE << " did not exit within 10 s";
  EXPECT_EQ(0, run.status);
  const std::vector<std::string> lines = splitLines(run.output);
  for (std::string_view name : brindlefetch::kOptionNames) {
    SCOPED_TRACE(name);
    // A row starts with "--" and the option's name, then "=" for an option
    // that takes a value, or the blanks and TAB that pad the label.
    bool found = false;
    for (const std::string& line : lines) {
      const std::string start = "--" + std::string(name);
      if (line.rfind(start, 0) == 0 && line.size() > start.size() &&
          (line[start.size()] == '=' || line[start.size()] == ' ' ||
           line[start.size()] == '\t')) {
        found = true;
        break;
      }
    }
    EXPECT_TRUE(found) << "no help row for --" << name << " in:\n"
                       << run.output;
  }
}

#else

TEST(HelpScreen, HasARowForEveryOption) {
  GTEST_SKIP() << "runs the program with fork and exec";
}

#endif
