// The shared test helpers on POSIX.
#include "test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "address_space.h"
#include "net/internet_address.h"

namespace brindlefetch::test {

std::string readFile(const std::filesystem::path& path) {
  // One read of the whole file: large bodies and many runs make byte-wise
  // reading show.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    return {};
  }
  // Opened at its end, tellg gives the file's size, so a 10-byte file gets a 10-byte string that
  // the one read below fills.
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Trimming to gcount keeps only what the read delivered, so a file that shrank since tellg
  // leaves no trailing zero bytes.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readAll(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return data;
    }
  }
}

std::string allByteValues() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) {
    bytes += static_cast<char>(b);
  }
  return bytes;
}

// A CR already before an LF still gets another: "a\r\n" becomes "a\r\r\n".
std::string withCrBeforeLf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

// Example: "A\r\n\x01" with limit 3 shows as A\r\n followed by "...", because only "A\r\n" is
// rendered and the size 4 exceeds 3.
std::string shown(std::string_view bytes, std::size_t limit) {
  std::string text;
  for (const char c : bytes.substr(0, limit)) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\r') {
      text += "\\r";
    } else if (b == '\n') {
      text += "\\n";
    } else if (b < 0x20 || b >= 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      text += "\\x";
      // The high nibble, then the low one: byte 0x1B gives "\x1b".
      text += kHex[b >> 4];
      text += kHex[b & 15];
    } else {
      text += c;
    }
  }
  // With the default limit of npos nothing is cut, so "..." is never added.
  if (bytes.size() > limit)
    text += "...";
  return text;
}

const char* outputKindName(OutputKind kind) {
  switch (kind) {
    case OutputKind::kFile:
      return "regular file";
    case OutputKind::kPipe:
      return "pipe";
    case OutputKind::kTerminal:
      return "terminal";
  }
  // Reached only for a value that is none of the three enumerators.
  return "?";
}

// If the file's open or the pipe fails, fd_ stays -1 and ok() is false.
OutputTarget::OutputTarget(OutputKind kind, const std::filesystem::path& dir)
    : kind_(kind) {
  switch (kind) {
    case OutputKind::kFile:
      path_ = dir / "out";
      fd_ =
          ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      break;
    case OutputKind::kPipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
      readFd_ = fds[0];
      fd_ = fds[1];
      // readAll returns only when every write end of the pipe is closed. finish() closes fd_
      // before joining, and reads data_ only after the join.
      reader_ = std::thread([this] { data_ = readAll(readFd_); });
      break;
    }
    case OutputKind::kTerminal: {
      // readFd_ is the master side, and fd_ is the slave opened by its name. O_NOCTTY keeps it
      // from becoming this process's controlling terminal.
      readFd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      char name[128];
      if (readFd_ < 0 || ::grantpt(readFd_) != 0 || ::unlockpt(readFd_) != 0 ||
          ::ptsname_r(readFd_, name, sizeof name) != 0) {
        return;
      }
      fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      termios mode;
      if (fd_ < 0 || ::tcgetattr(fd_, &mode) != 0)
        return;
      ::cfmakeraw(&mode);
      ::tcsetattr(fd_, TCSANOW, &mode);
      break;
    }
  }
}

void OutputTarget::mark(std::string_view text) const {
  // ASSERT_EQ in a void function returns from mark only: a short write is recorded as a failure,
  // and the calling test goes on.
  ASSERT_EQ(static_cast<ssize_t>(text.size()),
            ::write(fd_, text.data(), text.size()));
}

std::string OutputTarget::finish() {
  if (kind_ == OutputKind::kTerminal && readFd_ >= 0 && fd_ >= 0) {
    constexpr std::string_view kEnd = "<end of output>";
    mark(kEnd);
    char buf[4096];
    pollfd p{readFd_, POLLIN, 0};
    // Each poll waits up to 10 s. A silent side ends the loop, and the mark is then not stripped.
    while (!std::string_view(data_).ends_with(kEnd) &&
           ::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::read(readFd_, buf, sizeof buf);
      if (n <= 0)
        break;
      data_.append(buf, static_cast<std::size_t>(n));
    }
    if (std::string_view(data_).ends_with(kEnd)) {
      data_.resize(data_.size() - kEnd.size());
    }
  }
  // For a pipe the write end must be closed before the join, or readAll never sees its end.
  closeFd(fd_);
  if (reader_.joinable())
    reader_.join();
  closeFd(readFd_);
  if (kind_ == OutputKind::kFile && !path_.empty()) {
    data_ = readFile(path_);
    // Clearing the path makes a second call, such as the destructor's, return data_ as it is
    // without reading the file again.
    path_.clear();
  }
  return data_;
}

void OutputTarget::closeFd(int& fd) {
  if (fd >= 0)
    ::close(fd);
  // Set to -1 so that a repeated call does not close a number the system may have reused.
  fd = -1;
}

// server_ is declared before socket_, so its port exists before the socket connects. Members are
// destroyed in reverse order: stream, socket, then server.
ScriptedConnection::ScriptedConnection(Script script)
    : server_(std::move(script)),
      socket_(std::make_unique<TcpSocket>(
          InternetAddress("127.0.0.1", server_.port()))),
      stream_(std::make_unique<SocketStream>(*socket_, 0)) {}

std::string connectionResetText() {
  return testedProgram().windows() ? "Connection reset by peer."
                                   : std::strerror(ECONNRESET);
}

void appendReset(Script& script) {
  if (testedProgram().windows()) {
    // The wait is bounded by the run's own time limit, not by a guess at
    // the program's speed: under Wine every receive is a round trip to the
    // Wine server, and taking 100000 bytes one receive at a time took the
    // 64-bit program 24 s on a machine busy compiling (the 32-bit one,
    // whose code qemu translates, about 10 s on a quiet machine).
    const int scale = testedProgram().timeoutScale;
    // With a scale of 2 the pause is 1000 ms, and the wait for the bytes to be taken is twice the
    // default run timeout.
    const std::chrono::milliseconds settle(500);
    script.push_back(Action::waitUntilTaken(RunOptions{}.timeout * scale));
    script.push_back(Action::pause(settle * scale));
  }
  script.push_back(Action::reset());
}

void ScriptedConnection::closeClient() {
  // The stream holds a reference to *socket_, so it goes first.
  stream_.reset();
  socket_.reset();
}

std::string whyLimitBindsMoreThanTheProgram(Limit limit) {
  // The runners here write no file that could reach a file-size limit
  // (valgrind's report is a few KiB; qemu-user writes none): only a memory
  // limit is shared with them. Wine's own processes are the caller's rule.
  if (limit == Limit::kFileSize) {
    return "";
  }
  const TestedProgram& program = testedProgram();
  const std::string what = limit == Limit::kAddressSpace
                               ? "the address space (ulimit -v)"
                               : "data (ulimit -d)";
  // The checks go in order: command prefix, then binfmt_misc interpreter, then sanitizer. The
  // first that applies gives the reason.
  if (program.prefixed()) {
    return "the runner (" + program.describe() +
           ") runs in the process the program starts in: a limit on " + what +
           " would bind what the runner maps and writes for itself as well, "
           "and the case would test whether the runner survives it";
  }
  if (const std::string emulator = program.interpreter(); !emulator.empty()) {
    return "the kernel starts the program through " + emulator +
           " (binfmt_misc), which runs in the program's process: a limit on " +
           what +
           " would bind the emulator's own allocations as well, and the "
           "emulator can die of it (qemu-user has)";
  }
#ifdef BRINDLEFETCH_ADDRESS_SANITIZER
  return "the address sanitizer maps terabytes of shadow memory: no limit on " +
         what + " fits it";
#endif
  return "";
}

GigabytesTurn::GigabytesTurn() {
  const std::string path =
      (std::filesystem::temp_directory_path() / "brindlefetch-gigabytes.lock")
          .string();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  EXPECT_LE(0, fd_) << "open " << path << ": " << std::strerror(errno);
  // flock blocks until this process holds the exclusive lock, and a call interrupted by a signal
  // is retried. Closing fd_ in the destructor releases the lock.
  while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

GigabytesTurn::~GigabytesTurn() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::optional<NginxSite> nginxSite() {
  const char* dir = std::getenv("BRINDLEFETCH_NGINX");
  if (dir == nullptr || *dir == '\0') {
    return std::nullopt;
  }
  NginxSite site{readFile(std::filesystem::path(dir) / "port"),
                 std::filesystem::path(dir) / "www"};
  // Trailing newlines of the port file are dropped: "8080\n\n" becomes "8080".
  while (!site.port.empty() && site.port.back() == '\n') {
    site.port.pop_back();
  }
  EXPECT_FALSE(site.port.empty()) << "no port in " << dir << "/port";
  // An unreadable port file gives an empty port, which fails the test above, but the site is still
  // returned.
  return site;
}

}  // namespace brindlefetch::test
