// ScriptServer: a loopback TCP server for tests that plays a fixed script of
// actions (read the request, send bytes, pause, close, reset) on each
// connection it accepts, so a test can put the client in front of exactly the
// peer it needs: a slow one, one that stops half way, one that resets.
#ifndef BRINDLEFETCH_TESTS_SCRIPT_SERVER_H_
#define BRINDLEFETCH_TESTS_SCRIPT_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brindlefetch::test {

// The bound on every wait for a socket (accept, each read, each write; a
// server may be given longer for its accepts and writes) and on the waits of
// request(), received() and waitUntilDone(), so that a test with a missing or
// stuck peer fails instead of hanging.
inline constexpr std::chrono::milliseconds kSocketWait{20000};

// One step of a script. Build actions with the static functions.
class Action {
 public:
  enum class Kind {
    kReadRequest,
    kSend,
    kPause,
    kClose,
    kReset,
    kCloseWithoutReading,
    kWaitUntilTaken,
  };

  // Returns the bytes that start at `offset` (any non-zero number of them;
  // bytes past the end are ignored). The view must stay valid until the next
  // call.
  using Generator = std::function<std::string_view(std::uint64_t offset)>;

  // Reads until "\r\n\r\n" has arrived or the peer has closed, keeping the
  // bytes (ScriptServer::request).
  static Action readRequest();
  // Sends exactly these bytes.
  static Action send(std::string bytes);
  // Sends *bytes without copying them: one large body can be shared between
  // the script and the test that checks what the client wrote.
  static Action sendShared(std::shared_ptr<const std::string> bytes);
  // Sends `pattern` over and over, `totalBytes` in all (the last copy cut
  // short), without building the whole body in memory.
  static Action sendRepeated(std::string pattern, std::uint64_t totalBytes);
  // Sends `totalBytes` bytes taken from `generator`.
  static Action sendGenerated(std::uint64_t totalBytes, Generator generator);
  static Action pause(std::chrono::milliseconds duration);
  // Orderly close: sends FIN, then reads and drops what the client still
  // sends until it closes too, so that unread bytes never turn the close into
  // a reset. The client sees the end of the stream.
  static Action close();
  // Abortive close (SO_LINGER {1, 0}): the client gets a TCP RST, so its
  // next read fails with ECONNRESET once the bytes already sent are read.
  static Action reset();
  // Waits, at most `limit`, until the client has taken every byte sent
  // so far: none waits unacknowledged on this side or unread in the client's
  // receive queue (both seen in /proc/net/tcp). Before a reset() that must
  // find the client already waiting in a receive: Wine (8.0) reports a reset
  // only to a receive that waits when it arrives; one that comes earlier,
  // even after the last byte was read, makes the next receive return 0 as if
  // the server had closed in order.
  static Action waitUntilTaken(std::chrono::milliseconds limit = kSocketWait);
  // Closes as soon as the connection is accepted, before reading anything.
  // The close is orderly like close(): the client sees the end of the stream
  // (never a reset, even when its request has already arrived). Bytes that
  // arrive later count in received() but not in request().
  static Action closeWithoutReading();

  Kind kind() const { return kind_; }

 private:
  friend class ScriptServer;

  explicit Action(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint64_t totalBytes_ = 0;
  Generator generator_;
  std::chrono::milliseconds duration_{0};
};

using Script = std::vector<Action>;

// The common case: read the request, send each chunk (pausing `pauseBetween`
// between two chunks when it is not zero), then close.
Script respondAndClose(
    std::vector<std::string> chunks,
    std::chrono::milliseconds pauseBetween = std::chrono::milliseconds(0));

// A loopback port on which a connection is refused, for connection-refused
// cases. A socket stays bound to it, never listening, until the test program
// ends: no other test or server running meanwhile can take the port.
std::uint16_t unusedPort();

// Listens on 127.0.0.1 at a port the system chooses before the constructor
// returns, then accepts connections one after another on a thread of its own
// and runs a script on each. A script that ends without closing is followed
// by close(). A failed send (the client has gone) ends that connection's
// script and is noted in problems(). The destructor stops the thread whatever
// it is doing (waiting for a client, pausing, sending) and joins it.
class ScriptServer {
 public:
  // Serves `connections` connections in a row, each running `script`.
  // Each connection is waited for at most `acceptWait`, and so is room for
  // each send (longer for a client that takes long to start, or to take a
  // large body in).
  explicit ScriptServer(Script script, int connections = 1,
                        std::chrono::milliseconds acceptWait = kSocketWait);
  // Serves scripts.size() connections in a row, the i-th running scripts[i]
  // (e.g. a reset first, then an answer, for a client that retries).
  explicit ScriptServer(std::vector<Script> scripts,
                        std::chrono::milliseconds acceptWait = kSocketWait);
  ~ScriptServer();

  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::uint16_t port() const { return port_; }

  // The bytes readRequest kept on connection `connection` (0 first). Waits,
  // at most kSocketWait, until that connection has read its request or ended
  // or the server has stopped; empty when nothing arrived in time.
  std::string request(std::size_t connection = 0);
  // Every byte received on that connection, including any read while
  // closing. Waits, at most kSocketWait, until the connection has ended.
  std::string received(std::size_t connection = 0);
  // Waits, at most `timeout`, until connection `connection` has sent at
  // least `bytes` bytes in all; false when it ends or the server stops first.
  bool waitUntilSent(std::uint64_t bytes, std::size_t connection = 0,
                     std::chrono::milliseconds timeout = kSocketWait);
  // Waits until every connection has run its script; false on time-out.
  bool waitUntilDone(std::chrono::milliseconds timeout = kSocketWait);

  std::size_t connectionsAccepted() const;
  // Unexpected events on the server side ("connection 0: send: Broken pipe",
  // "no connection within 20000 ms"), for failure messages.
  std::vector<std::string> problems() const;

 private:
  struct Record {
    std::string request;
    std::string received;
    std::uint64_t sent = 0;
    bool requestDone = false;
    bool ended = false;
  };
  enum class Wait { kReady, kTimedOut, kStopped, kFailed };

  void serve();
  void runScript(std::size_t index, int fd);
  // Runs one action; false ends the script (the socket is then closed).
  bool runAction(std::size_t index, int fd, const Action& action, bool& closed);
  bool sendAll(std::size_t index, int fd, const Action& action);
  void closeOrderly(std::size_t index, int fd);
  Wait waitFor(int fd, short events, std::chrono::milliseconds timeout);
  void note(std::string problem);
  void markRequestDone(std::size_t index, std::string bytes);
  void appendReceived(std::size_t index, std::string_view bytes);
  bool waitForRecord(std::size_t index, bool Record::*flag);

  std::vector<Script> scripts_;
  std::chrono::milliseconds acceptWait_;
  int listenFd_ = -1;
  int stopRead_ = -1;
  int stopWrite_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
  std::vector<std::string> problems_;
  std::size_t accepted_ = 0;
  bool done_ = false;

  std::thread thread_;
};

}  // namespace brindlefetch::test

#endif  // BRINDLEFETCH_TESTS_SCRIPT_SERVER_H_
