// ScriptServer on POSIX sockets.
#include "script_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace brindlefetch::test {
namespace {

constexpr std::size_t kReceiveChunk = 16 * 1024;
constexpr std::size_t kSendChunk = 64 * 1024;

std::string errorText(int code) {
  return std::strerror(code);
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket bound to 127.0.0.1 on a port the system picks; the port is
// returned through `port`.
int bindLoopback(std::uint16_t& port) {
  // Close-on-exec: a program a test starts must not inherit the server's
  // sockets, or a connection would stay open after the server closed it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail("socket");
  }
  sockaddr_in address = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    fail("bind");
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    fail("getsockname");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// How /proc/net/tcp writes an IPv4 address and port: the address's four
// bytes as one number in the kernel's byte order, then the port's number.
// Under qemu-user the kernel's order may not be this program's (an s390x
// program on an x86-64 kernel): `swapped` gives the address in the other
// order. The two spell different addresses (127.0.0.1 and 1.0.0.127), and
// every connection here is on 127.0.0.1, so a line in the other order never
// stands for another connection.
std::string procNetAddress(const sockaddr_in& address, bool swapped) {
  std::uint32_t bytes = address.sin_addr.s_addr;
  if (swapped) {
    bytes = bytes >> 24 | (bytes >> 8 & 0xFF00u) | (bytes << 8 & 0xFF0000u) |
            bytes << 24;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(bytes),
                static_cast<unsigned>(ntohs(address.sin_port)));
  return text;
}

// Bytes sent on connection `fd` that the client has not read yet: those not
// acknowledged (this side's send queue) and those waiting in the client's
// receive queue, from /proc/net/tcp. -1 when they cannot be found.
long bytesNotTaken(int fd) {
  sockaddr_in ours{};
  sockaddr_in theirs{};
  socklen_t length = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0) {
    return -1;
  }
  length = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) {
    return -1;
  }
  const std::string local[] = {procNetAddress(ours, false),
                               procNetAddress(ours, true)};
  const std::string remote[] = {procNetAddress(theirs, false),
                                procNetAddress(theirs, true)};
  std::ifstream table("/proc/net/tcp");
  long unsent = -1;
  long unread = -1;
  // Each line: slot, local address, remote address, state,
  // send queue:receive queue (hexadecimal), ...
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    if (!(fields >> slot >> from >> to >> state >> queues)) {
      continue;
    }
    const std::size_t colon = queues.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    for (int order = 0; order < 2; ++order) {
      if (from == local[order] && to == remote[order]) {
        unsent = std::stol(queues.substr(0, colon), nullptr, 16);
      } else if (from == remote[order] && to == local[order]) {
        unread = std::stol(queues.substr(colon + 1), nullptr, 16);
      }
    }
  }
  return unsent < 0 || unread < 0 ? -1 : unsent + unread;
}

Action::Generator sharedGenerator(std::shared_ptr<const std::string> bytes) {
  return [bytes](std::uint64_t offset) {
    return std::string_view(*bytes).substr(static_cast<std::size_t>(offset));
  };
}

}  // namespace

Action Action::readRequest() {
  return Action(Kind::kReadRequest);
}

Action Action::send(std::string bytes) {
  return sendShared(std::make_shared<const std::string>(std::move(bytes)));
}

Action Action::sendShared(std::shared_ptr<const std::string> bytes) {
  std::uint64_t size = bytes->size();
  return sendGenerated(size, sharedGenerator(std::move(bytes)));
}

Action Action::sendRepeated(std::string pattern, std::uint64_t totalBytes) {
  if (pattern.empty()) {
    throw std::invalid_argument("sendRepeated: empty pattern");
  }
  // A block of whole copies at least kSendChunk long, so that a view of
  // kSendChunk bytes can start at any phase of the pattern.
  auto block = std::make_shared<std::string>();
  while (block->size() < kSendChunk + pattern.size()) {
    block->append(pattern);
  }
  std::size_t period = pattern.size();
  return sendGenerated(totalBytes, [block, period](std::uint64_t offset) {
    return std::string_view(*block).substr(offset % period, kSendChunk);
  });
}

Action Action::sendGenerated(std::uint64_t totalBytes, Generator generator) {
  Action action(Kind::kSend);
  action.totalBytes_ = totalBytes;
  action.generator_ = std::move(generator);
  return action;
}

Action Action::pause(std::chrono::milliseconds duration) {
  Action action(Kind::kPause);
  action.duration_ = duration;
  return action;
}

Action Action::close() {
  return Action(Kind::kClose);
}

Action Action::reset() {
  return Action(Kind::kReset);
}

Action Action::waitUntilTaken(std::chrono::milliseconds limit) {
  Action action(Kind::kWaitUntilTaken);
  action.duration_ = limit;
  return action;
}

Action Action::closeWithoutReading() {
  return Action(Kind::kCloseWithoutReading);
}

Script respondAndClose(std::vector<std::string> chunks,
                       std::chrono::milliseconds pauseBetween) {
  Script script{Action::readRequest()};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0 && pauseBetween.count() > 0) {
      script.push_back(Action::pause(pauseBetween));
    }
    script.push_back(Action::send(std::move(chunks[i])));
  }
  script.push_back(Action::close());
  return script;
}

std::uint16_t unusedPort() {
  // Kept open on purpose: the descriptor holds the port until exit.
  std::uint16_t port = 0;
  bindLoopback(port);
  return port;
}

ScriptServer::ScriptServer(Script script, int connections,
                           std::chrono::milliseconds acceptWait)
    : ScriptServer(std::vector<Script>(static_cast<std::size_t>(
                                           connections > 0 ? connections : 0),
                                       script),
                   acceptWait) {}

ScriptServer::ScriptServer(std::vector<Script> scripts,
                           std::chrono::milliseconds acceptWait)
    : scripts_(std::move(scripts)),
      acceptWait_(acceptWait),
      records_(scripts_.size()) {
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  stopRead_ = stop[0];
  stopWrite_ = stop[1];
  try {
    listenFd_ = bindLoopback(port_);
    if (::listen(listenFd_, 16) != 0) {
      fail("listen");
    }
  } catch (...) {
    if (listenFd_ >= 0) {
      ::close(listenFd_);
    }
    ::close(stopRead_);
    ::close(stopWrite_);
    throw;
  }
  thread_ = std::thread([this] { serve(); });
}

ScriptServer::~ScriptServer() {
  // Closing the write end makes the read end readable (end of file) for
  // every poll the thread may be in, now and later.
  ::close(stopWrite_);
  thread_.join();
  ::close(stopRead_);
  ::close(listenFd_);
}

std::string ScriptServer::request(std::size_t connection) {
  if (!waitForRecord(connection, &Record::requestDone)) {
    return {};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return records_[connection].request;
}

std::string ScriptServer::received(std::size_t connection) {
  if (!waitForRecord(connection, &Record::ended)) {
    return {};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return records_[connection].received;
}

bool ScriptServer::waitUntilSent(std::uint64_t bytes, std::size_t connection,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto sentEnough = [&] {
    return connection < records_.size() && records_[connection].sent >= bytes;
  };
  changed_.wait_for(lock, timeout, [&] {
    return done_ || sentEnough() ||
           (connection < records_.size() && records_[connection].ended);
  });
  return sentEnough();
}

bool ScriptServer::waitUntilDone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return done_; });
}

std::size_t ScriptServer::connectionsAccepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

std::vector<std::string> ScriptServer::problems() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problems_;
}

bool ScriptServer::waitForRecord(std::size_t index, bool Record::*flag) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (index >= records_.size()) {
    return false;
  }
  changed_.wait_for(lock, kSocketWait,
                    [&] { return done_ || records_[index].*flag; });
  return true;
}

void ScriptServer::serve() {
  for (std::size_t i = 0; i < scripts_.size(); ++i) {
    Wait wait = waitFor(listenFd_, POLLIN, acceptWait_);
    if (wait == Wait::kStopped) {
      break;
    }
    if (wait != Wait::kReady) {
      note("no connection within " + std::to_string(acceptWait_.count()) +
           " ms");
      break;
    }
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      note("accept: " + errorText(errno));
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++accepted_;
    }
    // Each send leaves at once, so the chunks of a script reach the client
    // as the script cuts them (no coalescing while an ACK is outstanding).
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    runScript(i, fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records_[i].requestDone = true;
      records_[i].ended = true;
    }
    changed_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

void ScriptServer::runScript(std::size_t index, int fd) {
  bool closed = false;
  for (const Action& action : scripts_[index]) {
    if (!runAction(index, fd, action, closed)) {
      if (!closed) {
        ::close(fd);
      }
      return;
    }
    if (closed) {
      return;
    }
  }
  closeOrderly(index, fd);
}

bool ScriptServer::runAction(std::size_t index, int fd, const Action& action,
                             bool& closed) {
  const std::string where = "connection " + std::to_string(index) + ": ";
  switch (action.kind()) {
    case Action::Kind::kReadRequest: {
      std::string bytes;
      char buffer[kReceiveChunk];
      bool ok = true;
      while (bytes.find("\r\n\r\n") == std::string::npos) {
        Wait wait = waitFor(fd, POLLIN, kSocketWait);
        if (wait == Wait::kStopped) {
          ok = false;
          break;
        }
        if (wait != Wait::kReady) {
          note(where + "readRequest: timed out");
          ok = false;
          break;
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n < 0) {
          note(where + "readRequest: " + errorText(errno));
          ok = false;
          break;
        }
        if (n == 0) {
          break;  // The peer closed: keep what came.
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        appendReceived(index,
                       std::string_view(buffer, static_cast<std::size_t>(n)));
      }
      markRequestDone(index, std::move(bytes));
      return ok;
    }
    case Action::Kind::kSend:
      return sendAll(index, fd, action);
    case Action::Kind::kPause:
      return waitFor(stopRead_, POLLIN, action.duration_) != Wait::kStopped;
    case Action::Kind::kClose:
    case Action::Kind::kCloseWithoutReading:
      closeOrderly(index, fd);
      closed = true;
      return true;
    case Action::Kind::kWaitUntilTaken: {
      using Clock = std::chrono::steady_clock;
      const Clock::time_point deadline = Clock::now() + action.duration_;
      for (;;) {
        const long left = bytesNotTaken(fd);
        if (left == 0) {
          return true;
        }
        if (left < 0) {
          note(where +
               "waitUntilTaken: the connection is not in /proc/net/tcp");
          return true;
        }
        if (Clock::now() >= deadline) {
          note(where + "waitUntilTaken: " + std::to_string(left) +
               " bytes still not taken");
          return true;
        }
        if (waitFor(stopRead_, POLLIN, std::chrono::milliseconds(5)) ==
            Wait::kStopped) {
          return false;
        }
      }
    }
    case Action::Kind::kReset: {
      linger hard{1, 0};
      if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard) != 0) {
        note(where + "reset: " + errorText(errno));
      }
      ::close(fd);
      closed = true;
      return true;
    }
  }
  return false;
}

bool ScriptServer::sendAll(std::size_t index, int fd, const Action& action) {
  std::uint64_t sent = 0;
  while (sent < action.totalBytes_) {
    std::string_view chunk = action.generator_(sent);
    if (chunk.empty()) {
      note("connection " + std::to_string(index) +
           ": send: the generator gave no bytes at offset " +
           std::to_string(sent));
      return false;
    }
    if (chunk.size() > action.totalBytes_ - sent) {
      chunk = chunk.substr(0, action.totalBytes_ - sent);
    }
    while (!chunk.empty()) {
      Wait wait = waitFor(fd, POLLOUT, std::max(kSocketWait, acceptWait_));
      if (wait == Wait::kStopped) {
        return false;
      }
      if (wait != Wait::kReady) {
        note("connection " + std::to_string(index) +
             ": send: timed out after " + std::to_string(sent) + " bytes");
        return false;
      }
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (n < 0) {
        note("connection " + std::to_string(index) + ": send: " +
             errorText(errno) + " after " + std::to_string(sent) + " bytes");
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
      sent += static_cast<std::uint64_t>(n);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        records_[index].sent += static_cast<std::uint64_t>(n);
      }
      changed_.notify_all();
    }
  }
  return true;
}

void ScriptServer::closeOrderly(std::size_t index, int fd) {
  // Closing a socket with unread bytes makes the kernel send a reset, which
  // could overtake the data still on its way. So: FIN first, then read and
  // drop until the client closes its side, and only then close.
  ::shutdown(fd, SHUT_WR);
  char buffer[kReceiveChunk];
  for (;;) {
    Wait wait = waitFor(fd, POLLIN, kSocketWait);
    if (wait == Wait::kStopped) {
      break;
    }
    if (wait != Wait::kReady) {
      note("connection " + std::to_string(index) +
           ": close: the client kept its side open");
      break;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    appendReceived(index,
                   std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

ScriptServer::Wait ScriptServer::waitFor(int fd, short events,
                                         std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    pollfd fds[2] = {{stopRead_, POLLIN, 0}, {fd, events, 0}};
    // Polling the stop pipe alone when fd is the stop pipe (a pause).
    nfds_t count = fd == stopRead_ ? 1 : 2;
    // Rounded up: a pause of 1 ms must not become no pause at all.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) {
      left = std::chrono::milliseconds(0);
    }
    int ready = ::poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return Wait::kFailed;
    }
    if (fds[0].revents != 0) {
      return Wait::kStopped;
    }
    if (ready == 0) {
      if (fd == stopRead_) {
        return Wait::kReady;  // A pause that ran its course.
      }
      return Wait::kTimedOut;
    }
    // An error or hang-up counts as ready too: the call that follows
    // does not block and reports the cause.
    return Wait::kReady;
  }
}

void ScriptServer::note(std::string problem) {
  std::lock_guard<std::mutex> lock(mutex_);
  problems_.push_back(std::move(problem));
}

void ScriptServer::markRequestDone(std::size_t index, std::string bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records_[index].request = std::move(bytes);
    records_[index].requestDone = true;
  }
  changed_.notify_all();
}

void ScriptServer::appendReceived(std::size_t index, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_[index].received.append(bytes);
}

}  // namespace brindlefetch::test
