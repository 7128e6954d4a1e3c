// runProgram on POSIX: fork, exec and poll.
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace brindlefetch::test {
namespace {

using Clock = std::chrono::steady_clock;

// How long the pipes may still take to reach their end once the program's
// process group has been killed.
constexpr std::chrono::milliseconds kDrainAfterKill{5000};
constexpr std::size_t kReadChunk = 256 * 1024;
// How many times runBesideTested starts a program that Wine could not start.
constexpr int kWineStarts = 3;

// What the child reports through the exec pipe when it cannot start.
enum Stage : int {
  kChdir = 1,
  kExec = 2,
  kAddressLimit = 3,
  kFileLimit = 4,
  kDataLimit = 5
};

void closeIfOpen(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Between fork and exec only async-signal-safe calls are allowed: no
// allocation, no locks.
[[noreturn]] void failInChild(int reportFd, int stage) {
  int report[2] = {stage, errno};
  ssize_t ignored = ::write(reportFd, report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

// A limit of `value` (0: none set) on `resource`, soft and hard alike.
void limitInChild(int resource, std::uint64_t value, int reportFd, int stage) {
  if (value == 0)
    return;
  const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  if (::setrlimit(resource, &limit) != 0)
    failInChild(reportFd, stage);
}

void setUpChild(const char* path, char* const* argv, char* const* envp,
                const char* directory, const RunOptions& options, int stdinFd,
                int stdoutFd, int stderrFd, int reportFd) {
  // A group of its own, so a time-out can kill whatever it started too.
  ::setpgid(0, 0);
  // Ignored signals stay ignored across exec; the program must start with
  // the defaults a shell gives it.
  struct sigaction dflt;
  std::memset(&dflt, 0, sizeof dflt);
  dflt.sa_handler = SIG_DFL;
  ::sigemptyset(&dflt.sa_mask);
  ::sigaction(SIGPIPE, &dflt, nullptr);
  ::sigaction(SIGXFSZ, &dflt, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::dup2(stdinFd, STDIN_FILENO);
  if (stdoutFd >= 0) {
    ::dup2(stdoutFd, STDOUT_FILENO);
  } else {
    ::close(STDOUT_FILENO);
  }
  ::dup2(stderrFd, STDERR_FILENO);
  // Only the standard descriptors reach the program: whatever else this
  // process holds (some inherited from whoever started the tests) closes at
  // exec, so a descriptor the program holds is one it opened itself.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (directory != nullptr && ::chdir(directory) != 0) {
    failInChild(reportFd, kChdir);
  }
  limitInChild(RLIMIT_AS, options.addressSpaceLimit, reportFd, kAddressLimit);
  limitInChild(RLIMIT_FSIZE, options.fileSizeLimit, reportFd, kFileLimit);
  limitInChild(RLIMIT_DATA, options.dataLimit, reportFd, kDataLimit);
  ::execve(path, argv, envp);
  failInChild(reportFd, kExec);
}

// Reads what is there; false at the end of the pipe (or a read error).
bool readSome(int fd, std::vector<char>& buffer, std::string* keep,
              std::uint64_t* count) {
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  }
  if (n <= 0) {
    return false;
  }
  if (keep != nullptr) {
    keep->append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (count != nullptr) {
    *count += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The inherited environment with `settings` (NAME=VALUE) put over it.
std::vector<std::string> environmentWith(
    const std::vector<std::string>& settings) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& s : settings) {
      replaced = replaced || s.starts_with(name);
    }
    if (!replaced) {
      entries.push_back(entry);
    }
  }
  entries.insert(entries.end(), settings.begin(), settings.end());
  return entries;
}

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void setStatus(RunResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

std::string RunResult::describe() const {
  std::string text;
  if (!startError.empty()) {
    text = "could not start: " + startError;
  } else if (timedOut) {
    text = "timed out";
  } else if (exited) {
    text = "exit " + std::to_string(exitCode);
  } else if (signaled) {
    text = "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  } else {
    text = "unknown status";
  }
  if (!err.empty()) {
    text += "; stderr: " + err;
  }
  return text;
}

RunResult runProgram(const std::string& path,
                     const std::vector<std::string>& argv,
                     const RunOptions& options) {
  RunResult result;

  // Everything the child needs is built before fork.
  std::vector<std::string> args = argv.empty() ? std::vector{path} : argv;
  std::vector<char*> cargs;
  for (std::string& a : args) {
    cargs.push_back(a.data());
  }
  cargs.push_back(nullptr);
  std::vector<std::string> env = environmentWith(options.environment);
  std::vector<char*> cenv;
  for (std::string& e : env) {
    cenv.push_back(e.data());
  }
  cenv.push_back(nullptr);
  const char* directory = options.workingDirectory.empty()
                              ? nullptr
                              : options.workingDirectory.c_str();

  int devNull = -1;
  int outRead = -1;
  int outWrite = -1;
  int errPipe[2] = {-1, -1};
  int report[2] = {-1, -1};
  auto closeAll = [&] {
    closeIfOpen(devNull);
    closeIfOpen(outRead);
    closeIfOpen(outWrite);
    closeIfOpen(errPipe[0]);
    closeIfOpen(errPipe[1]);
    closeIfOpen(report[0]);
    closeIfOpen(report[1]);
  };
  auto startFailed = [&](const std::string& what) {
    result.startError = what + ": " + std::strerror(errno);
    closeAll();
    return result;
  };

  // Close-on-exec everywhere: the child gets only what dup2 puts on 0-2.
  devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) {
    return startFailed("open /dev/null");
  }
  switch (options.stdoutMode) {
    case StdoutMode::kCapture:
    case StdoutMode::kDiscard:
    case StdoutMode::kReaderGone: {
      int outPipe[2];
      if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        return startFailed("pipe2");
      }
      outRead = outPipe[0];
      outWrite = outPipe[1];
      if (options.stdoutMode == StdoutMode::kReaderGone) {
        closeIfOpen(outRead);
      }
      break;
    }
    case StdoutMode::kFile:
      outWrite = ::open(options.stdoutPath.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (outWrite < 0) {
        return startFailed("open " + options.stdoutPath);
      }
      break;
    case StdoutMode::kNull:
      outWrite = ::dup(devNull);
      if (outWrite < 0) {
        return startFailed("dup");
      }
      break;
    case StdoutMode::kDescriptor:
      // A copy above 0-2 (so dup2 in the child never meets itself) that the
      // parent closes after fork, as with every other mode: the caller's
      // descriptor stays open.
      outWrite = ::fcntl(options.stdoutFd, F_DUPFD_CLOEXEC, 3);
      if (outWrite < 0) {
        return startFailed("dup " + std::to_string(options.stdoutFd));
      }
      break;
    case StdoutMode::kClosed:
      break;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    return startFailed("pipe2");
  }

  const Clock::time_point deadline = Clock::now() + options.timeout;
  pid_t pid = ::fork();
  if (pid < 0) {
    return startFailed("fork");
  }
  if (pid == 0) {
    setUpChild(path.c_str(), cargs.data(), cenv.data(), directory, options,
               devNull, outWrite, errPipe[1], report[1]);
  }
  closeIfOpen(devNull);
  closeIfOpen(outWrite);
  closeIfOpen(errPipe[1]);
  closeIfOpen(report[1]);

  // The report pipe closes at exec; before that the child may send why it
  // could not start.
  int failure[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report[0], failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  closeIfOpen(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    const std::string step =
        failure[0] == kChdir          ? "chdir " + options.workingDirectory
        : failure[0] == kAddressLimit ? std::string("setrlimit RLIMIT_AS")
        : failure[0] == kFileLimit    ? std::string("setrlimit RLIMIT_FSIZE")
        : failure[0] == kDataLimit    ? std::string("setrlimit RLIMIT_DATA")
                                      : "exec " + path;
    result.startError = step + ": " + std::strerror(failure[1]);
  } else if (options.started) {
    options.started(static_cast<int>(pid));
  }

  std::vector<char> buffer(kReadChunk);
  std::string* keepOut =
      options.stdoutMode == StdoutMode::kCapture ? &result.out : nullptr;
  bool reaped = false;
  int status = 0;
  bool killed = false;
  Clock::time_point drainDeadline = deadline;
  for (;;) {
    if (!reaped) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        reaped = true;
      } else if (r < 0 && errno != EINTR) {
        reaped = true;  // Not ours to wait for (SIGCHLD ignored?): no status.
        status = -1;
      }
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (outRead >= 0) {
      fds[count++] = {outRead, POLLIN, 0};
    }
    if (errPipe[0] >= 0) {
      fds[count++] = {errPipe[0], POLLIN, 0};
    }
    if (count == 0 && reaped) {
      break;
    }
    int left = millisecondsUntil(killed ? drainDeadline : deadline);
    if (left == 0) {
      if (killed) {
        break;  // Something outside the group still holds a pipe.
      }
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
      drainDeadline = Clock::now() + kDrainAfterKill;
      continue;
    }
    if (count == 0) {
      // Both pipes ended before the program: wait for its exit in steps.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(left < 5 ? left : 5));
      continue;
    }
    int ready = ::poll(fds, count, left);
    if (ready <= 0) {
      continue;  // Time-out or EINTR: the loop head decides.
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      if (fds[i].fd == outRead) {
        if (!readSome(outRead, buffer, keepOut, &result.outSize)) {
          closeIfOpen(outRead);
        }
      } else if (!readSome(errPipe[0], buffer, &result.err, nullptr)) {
        closeIfOpen(errPipe[0]);
      }
    }
  }
  closeIfOpen(outRead);
  closeIfOpen(errPipe[0]);
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (status != -1) {
    setStatus(result, status);
  }
  return result;
}

RunOptions stdoutOnDescriptor(int fd) {
  RunOptions options;
  options.stdoutMode = StdoutMode::kDescriptor;
  options.stdoutFd = fd;
  return options;
}

const char* builtProgram() {
  return BRINDLEFETCH_BUILT_PROGRAM;
}

namespace {

// `name` as execvp would find it: itself when it holds a slash, else the
// first executable file of that name in a directory of PATH.
std::string searchPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return name;
}

TestedProgram fromEnvironment() {
  TestedProgram program;
  const char* path = std::getenv("BRINDLEFETCH_PROGRAM");
  program.path = path != nullptr && *path != '\0' ? path : builtProgram();
  if (const char* prefix = std::getenv("BRINDLEFETCH_PREFIX")) {
    std::istringstream words(prefix);
    for (std::string word; words >> word;) {
      program.prefix.push_back(word);
    }
  }
  if (const char* scale = std::getenv("BRINDLEFETCH_TIMEOUT_SCALE")) {
    program.timeoutScale = std::max(1, std::atoi(scale));
  }
  return program;
}

}  // namespace

bool TestedProgram::windows() const {
  return path.size() >= 4 && path.ends_with(".exe");
}

bool TestedProgram::windows32() const {
  if (!windows()) {
    return false;
  }
  // The PE header's offset at 0x3c; there "PE\0\0" and the machine type.
  std::ifstream in(path, std::ios::binary);
  unsigned char header[4096] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const std::size_t pe = header[0x3c] | header[0x3d] << 8;
  return pe + 6 <= sizeof header && header[pe] == 'P' &&
         header[pe + 1] == 'E' &&
         (header[pe + 4] | header[pe + 5] << 8) == 0x14c;
}

namespace {

// The bytes a text of hexadecimal digits spells ("7f454c46").
std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

}  // namespace

// binfmt_misc's entries, as the kernel matches them against the start of a
// program it is asked to run: each enabled entry of the magic kind names
// the bytes at an offset that must equal its magic wherever its mask has a
// bit set.
std::string TestedProgram::interpreter() const {
  const std::filesystem::path entries = "/proc/sys/fs/binfmt_misc";
  std::ifstream status(entries / "status");
  std::string state;
  if (!(status >> state) || state != "enabled") {
    return "";
  }
  std::ifstream in(path, std::ios::binary);
  std::string header(256, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  header.resize(static_cast<std::size_t>(in.gcount()));
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(entries, error)) {
    std::ifstream text(entry.path());
    bool enabled = false;
    std::string interpreter, magic, mask;
    std::size_t offset = 0;
    for (std::string line; std::getline(text, line);) {
      std::istringstream words(line);
      std::string key, value;
      words >> key >> value;
      if (key == "enabled") {
        enabled = true;
      } else if (key == "interpreter") {
        interpreter = value;
      } else if (key == "offset") {
        offset = std::stoul(value);
      } else if (key == "magic") {
        magic = fromHex(value);
      } else if (key == "mask") {
        mask = fromHex(value);
      }
    }
    if (!enabled || magic.empty() || offset + magic.size() > header.size()) {
      continue;  // off, an entry of the extension kind, or a shorter file
    }
    bool matches = true;
    for (std::size_t i = 0; i < magic.size() && matches; ++i) {
      const unsigned bits =
          i < mask.size() ? static_cast<unsigned char>(mask[i]) : 0xFFu;
      matches = ((static_cast<unsigned char>(header[offset + i]) ^
                  static_cast<unsigned char>(magic[i])) &
                 bits) == 0;
    }
    if (matches) {
      return interpreter;
    }
  }
  return "";
}

std::string TestedProgram::describe() const {
  std::string text;
  for (const std::string& word : prefix) {
    text += word + " ";
  }
  return text + path;
}

const TestedProgram& testedProgram() {
  static const TestedProgram program = fromEnvironment();
  return program;
}

// Wine's loader now and then cannot set a process up at all. On a busy
// machine, once in some thousands of starts, the place it needs for the
// shared user data is taken ("err:virtual:virtual_alloc_first_teb wine:
// failed to map the shared user data: c0000018", status 1), and a start has
// ended with status 66 (the low byte of STATUS_DLL_INIT_FAILED). The program
// has not run then: nothing reached a server, a file or standard output. Wine
// says so on standard error when its error messages are on (WINEDEBUG with
// err, as scripts/windows-test.sh sets it); a run whose standard error holds
// nothing but such lines is started again.
bool wineDidNotStart(const RunResult& r) {
  if (!r.exited || r.exitCode == 0 || r.outSize != 0 || r.err.empty()) {
    return false;
  }
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    // "err:..." before the process's first thread exists, "0024:err:..."
    // after it.
    const std::size_t tid = line.find_first_not_of("0123456789abcdef");
    const bool threadPrefix =
        tid != 0 && tid != std::string::npos && line[tid] == ':';
    const std::string_view message =
        std::string_view(line).substr(threadPrefix ? tid + 1 : 0);
    if (!message.starts_with("err:") && !line.starts_with("wine: ")) {
      return false;
    }
  }
  return true;
}

RunResult runBesideTested(const std::string& file,
                          const std::vector<std::string>& args,
                          RunOptions options) {
  const TestedProgram& program = testedProgram();
  options.timeout *= program.timeoutScale;
  std::vector<std::string> argv;
  if (program.prefixed()) {
    argv = program.prefix;
    argv.push_back(file);
  } else {
    argv = {file == program.path ? "brindlefetch" : file};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string start =
      program.prefixed() ? searchPath(program.prefix[0]) : file;
  RunResult result = runProgram(start, argv, options);
  for (int starts = 1;
       starts < kWineStarts && program.windows() && wineDidNotStart(result);
       ++starts) {
    std::fprintf(stderr,
                 "note: Wine did not start %s (%s); starting it again\n",
                 file.c_str(), result.describe().c_str());
    result = runProgram(start, argv, options);
  }
  return result;
}

RunResult runTested(const std::vector<std::string>& args, RunOptions options) {
  return runBesideTested(testedProgram().path, args, std::move(options));
}

}  // namespace brindlefetch::test
