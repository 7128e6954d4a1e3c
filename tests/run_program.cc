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

// What the child reports through the exec pipe when it cannot start:
// kChdir, kExec, or kFirstLimit plus the index of the limit it could not set.
enum Stage : int { kChdir = 1, kExec = 2, kFirstLimit = 3 };

// A limit the child sets on itself before exec, soft and hard alike; a value
// of 0 sets none.
struct ResourceLimit {
  int resource;
  std::uint64_t value;
  const char* name;
};

// Every limit `options` can ask for, in the order the child sets them.
std::vector<ResourceLimit> limitsOf(const RunOptions& options) {
  return {{RLIMIT_AS, options.addressSpaceLimit, "RLIMIT_AS"},
          {RLIMIT_FSIZE, options.fileSizeLimit, "RLIMIT_FSIZE"},
          {RLIMIT_DATA, options.dataLimit, "RLIMIT_DATA"}};
}

void closeIfOpen(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// "what: the text of errno", for a step that failed just now.
std::string failed(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The descriptors of one run, all close-on-exec, so the child gets only what
// dup2 puts on 0-2: the child's ends (its standard input, output and error,
// and the pipe through which it reports a failed start) and the parent's.
// Whatever is still open closes with the object.
struct Descriptors {
  int devNull = -1;   // the child's standard input
  int outRead = -1;   // a pipe mode's read end
  int outWrite = -1;  // the child's standard output; -1: closed (kClosed)
  int errRead = -1;
  int errWrite = -1;
  int reportRead = -1;
  int reportWrite = -1;

  Descriptors() = default;
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;
  ~Descriptors() {
    for (int* fd : {&devNull, &outRead, &outWrite, &errRead, &errWrite,
                    &reportRead, &reportWrite}) {
      closeIfOpen(*fd);
    }
  }

  // After fork: the parent keeps only the read ends.
  void closeChildEnds() {
    closeIfOpen(devNull);
    closeIfOpen(outWrite);
    closeIfOpen(errWrite);
    closeIfOpen(reportWrite);
  }
};

// Opens the null device for the child's standard input, its standard output
// as `options.stdoutMode` says, and the pipes of its standard error and of
// its start report. Empty when all is open; else the step that failed.
std::string openDescriptors(const RunOptions& options, Descriptors& d) {
  d.devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (d.devNull < 0) {
    return failed("open /dev/null");
  }
  switch (options.stdoutMode) {
    case StdoutMode::kCapture:
    case StdoutMode::kDiscard:
    case StdoutMode::kReaderGone: {
      int outPipe[2];
      if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        return failed("pipe2");
      }
      d.outRead = outPipe[0];
      d.outWrite = outPipe[1];
      if (options.stdoutMode == StdoutMode::kReaderGone) {
        closeIfOpen(d.outRead);
      }
      break;
    }
    case StdoutMode::kFile:
      d.outWrite = ::open(options.stdoutPath.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (d.outWrite < 0) {
        return failed("open " + options.stdoutPath);
      }
      break;
    case StdoutMode::kNull:
      d.outWrite = ::dup(d.devNull);
      if (d.outWrite < 0) {
        return failed("dup");
      }
      break;
    case StdoutMode::kDescriptor:
      // A copy above 0-2 (so dup2 in the child never meets itself) that the
      // parent closes after fork, as with every other mode: the caller's
      // descriptor stays open.
      d.outWrite = ::fcntl(options.stdoutFd, F_DUPFD_CLOEXEC, 3);
      if (d.outWrite < 0) {
        return failed("dup " + std::to_string(options.stdoutFd));
      }
      break;
    case StdoutMode::kClosed:
      break;
  }
  int errPipe[2];
  int reportPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    return failed("pipe2");
  }
  d.errRead = errPipe[0];
  d.errWrite = errPipe[1];
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
    return failed("pipe2");
  }
  d.reportRead = reportPipe[0];
  d.reportWrite = reportPipe[1];
  return "";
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

// The texts as exec takes them: their pointers, then a null one.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// What the child needs to start, all made before fork: between fork and exec
// only async-signal-safe calls are allowed (no allocation, no locks).
struct Launch {
  const char* path;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* directory;  // null: the caller's working directory
  std::vector<ResourceLimit> limits;
};

[[noreturn]] void failInChild(int reportFd, int stage) {
  int report[2] = {stage, errno};
  ssize_t ignored = ::write(reportFd, report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

// In the child, after fork: the process a shell would start, then exec.
[[noreturn]] void startChild(const Launch& launch, const Descriptors& d) {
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

  ::dup2(d.devNull, STDIN_FILENO);
  if (d.outWrite >= 0) {
    ::dup2(d.outWrite, STDOUT_FILENO);
  } else {
    ::close(STDOUT_FILENO);
  }
  ::dup2(d.errWrite, STDERR_FILENO);
  // Only the standard descriptors reach the program: whatever else this
  // process holds (some inherited from whoever started the tests) closes at
  // exec, so a descriptor the program holds is one it opened itself.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (launch.directory != nullptr && ::chdir(launch.directory) != 0) {
    failInChild(d.reportWrite, kChdir);
  }
  for (std::size_t i = 0; i < launch.limits.size(); ++i) {
    const ResourceLimit& limit = launch.limits[i];
    if (limit.value == 0) {
      continue;
    }
    const rlimit both{static_cast<rlim_t>(limit.value),
                      static_cast<rlim_t>(limit.value)};
    if (::setrlimit(limit.resource, &both) != 0) {
      failInChild(d.reportWrite, kFirstLimit + static_cast<int>(i));
    }
  }
  ::execve(launch.path, launch.argv.data(), launch.envp.data());
  failInChild(d.reportWrite, kExec);
}

// The report pipe closes at exec; before that the child may send why it
// could not start. Empty: it started.
std::string startFailure(Descriptors& d, const Launch& launch,
                         const RunOptions& options) {
  int failure[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(d.reportRead, failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  closeIfOpen(d.reportRead);
  if (got != static_cast<ssize_t>(sizeof failure)) {
    return "";
  }
  const int stage = failure[0];
  const std::string step =
      stage == kChdir ? "chdir " + options.workingDirectory
      : stage >= kFirstLimit
          ? std::string("setrlimit ") + launch.limits[stage - kFirstLimit].name
          : std::string("exec ") + launch.path;
  return step + ": " + std::strerror(failure[1]);
}

// The child as its parent sees it: whether it has been reaped, and how it
// ended.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}

  // Reaps the child if it has ended; whether it has been reaped.
  bool reap() {
    if (!reaped_) {
      const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
      } else if (r < 0 && errno != EINTR) {
        reaped_ = true;  // Not ours to wait for (SIGCHLD ignored?): no status.
        status_ = -1;
      }
    }
    return reaped_;
  }

  // The child and its process group.
  void kill() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  // Waits for the end, then says in `result` how it came.
  void finish(RunResult& result) {
    if (!reaped_) {
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
    }
    if (status_ == -1) {
      return;
    }
    if (WIFEXITED(status_)) {
      result.exited = true;
      result.exitCode = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
      result.signaled = true;
      result.signal = WTERMSIG(status_);
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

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

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads both pipes together, so neither fills up and stalls the child, until
// both have ended and the child is reaped. At `deadline` the child's group is
// killed, and the pipes get kDrainAfterKill more to reach their end.
void collectOutput(Child& child, Descriptors& d, Clock::time_point deadline,
                   StdoutMode mode, RunResult& result) {
  std::vector<char> buffer(kReadChunk);
  std::string* keepOut = mode == StdoutMode::kCapture ? &result.out : nullptr;
  bool killed = false;
  for (;;) {
    const bool reaped = child.reap();
    pollfd fds[2];
    nfds_t count = 0;
    if (d.outRead >= 0) {
      fds[count++] = {d.outRead, POLLIN, 0};
    }
    if (d.errRead >= 0) {
      fds[count++] = {d.errRead, POLLIN, 0};
    }
    if (count == 0 && reaped) {
      break;
    }
    int left = millisecondsUntil(deadline);
    if (left == 0) {
      if (killed) {
        break;  // Something outside the group still holds a pipe.
      }
      result.timedOut = true;
      child.kill();
      killed = true;
      deadline = Clock::now() + kDrainAfterKill;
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
      if (fds[i].fd == d.outRead) {
        if (!readSome(d.outRead, buffer, keepOut, &result.outSize)) {
          closeIfOpen(d.outRead);
        }
      } else if (!readSome(d.errRead, buffer, &result.err, nullptr)) {
        closeIfOpen(d.errRead);
      }
    }
  }
  closeIfOpen(d.outRead);
  closeIfOpen(d.errRead);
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
  std::vector<std::string> args = argv.empty() ? std::vector{path} : argv;
  std::vector<std::string> env = environmentWith(options.environment);
  const Launch launch{path.c_str(), pointersTo(args), pointersTo(env),
                      options.workingDirectory.empty()
                          ? nullptr
                          : options.workingDirectory.c_str(),
                      limitsOf(options)};
  Descriptors d;
  result.startError = openDescriptors(options, d);
  if (!result.startError.empty()) {
    return result;
  }

  const Clock::time_point deadline = Clock::now() + options.timeout;
  const pid_t pid = ::fork();
  if (pid < 0) {
    result.startError = failed("fork");
    return result;
  }
  if (pid == 0) {
    startChild(launch, d);
  }
  d.closeChildEnds();
  result.startError = startFailure(d, launch, options);
  if (result.startError.empty() && options.started) {
    options.started(static_cast<int>(pid));
  }
  Child child(pid);
  collectOutput(child, d, deadline, options.stdoutMode, result);
  child.finish(result);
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
