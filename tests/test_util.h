// Small helpers shared by the tests that run on POSIX: files and descriptors
// read whole, byte texts built and shown, outputs of each kind a program can
// write to, a stream connected to a ScriptServer, and what differs with the
// platform of the tested program (run_program.h's testedProgram). The
// temporary directory and failureOf are test_base.h's, for every platform.
#ifndef BRINDLEFETCH_TESTS_TEST_UTIL_H_
#define BRINDLEFETCH_TESTS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/tcp_socket.h"
#include "run_program.h"
#include "script_server.h"
#include "stream/socket_stream.h"
#include "test_base.h"

namespace brindlefetch::test {

// The whole content of the file at `path`; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Makes the file at `path` hold exactly `bytes`.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// Reads `fd` up to its end (or a read error) and returns what came.
std::string readAll(int fd);

// Every byte value once, in order.
std::string allByteValues();

// What the system must receive for `text` from the text stream: CR in front
// of every LF.
std::string withCrBeforeLf(std::string_view text);

// A readable rendering of bytes for failure messages: CR, LF and the bytes
// outside printable ASCII escaped. Only the first `limit` bytes are shown,
// followed by "..." when there were more.
std::string shown(std::string_view bytes,
                  std::size_t limit = std::string_view::npos);

// The kinds of output a program meets, each buffered its own way.
enum class OutputKind { kFile, kPipe, kTerminal };

const char* outputKindName(OutputKind kind);

// OutputTarget: a descriptor of one OutputKind to write to, and what reached
// it read back: a regular file in a given directory, a pipe drained by a
// thread (so no write ever blocks), or the terminal side of a pseudo-terminal
// in raw mode (a character device that passes bytes unchanged).
class OutputTarget {
 public:
  OutputTarget(OutputKind kind, const std::filesystem::path& dir);
  ~OutputTarget() { finish(); }
  OutputTarget(const OutputTarget&) = delete;
  OutputTarget& operator=(const OutputTarget&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The descriptor to write to (close-on-exec); valid until finish().
  int fd() const { return fd_; }

  // Writes `text` to the descriptor directly, past any buffer of the writer
  // under test, to see when the writer's bytes reach the system.
  void mark(std::string_view text) const;

  // Every byte written so far; closes the descriptor. A terminal has no end
  // of file: a closing mark is written to it, and it is read up to that mark.
  std::string finish();

 private:
  static void closeFd(int& fd);

  OutputKind kind_;
  int fd_ = -1;
  int readFd_ = -1;  // the pipe's read end, or the pseudo-terminal's other side
  std::filesystem::path path_;
  std::thread reader_;
  std::string data_;
};

// ScriptedConnection: a ScriptServer on 127.0.0.1 playing one script, and a
// SocketStream over a TcpSocket connected to it. Torn down client first, so
// the server's orderly close sees the client leave.
class ScriptedConnection {
 public:
  explicit ScriptedConnection(Script script);

  ScriptServer& server() { return server_; }
  // Valid until closeClient().
  TcpSocket& socket() { return *socket_; }
  SocketStream& stream() { return *stream_; }

  // Closes the client side (the stream, then its socket); the server stays.
  void closeClient();

 private:
  ScriptServer server_;
  std::unique_ptr<TcpSocket> socket_;
  std::unique_ptr<SocketStream> stream_;
};

// What the tested program's system says for a connection the peer reset, as
// the program's report quotes it after "Unable to receive from socket: ".
// Under Wine that is Wine's wording (Windows itself writes "An existing
// connection was forcibly closed by the remote host.").
std::string connectionResetText();

// Appends to `script` a reset the tested program sees as a failed receive.
// Natively the reset follows at once, wherever the client is. Wine (8.0)
// reports a reset only to a receive that is waiting when it arrives; one
// that comes earlier makes the next receive return 0, as if the server had
// closed in order, and bytes not read yet are lost with it (as on Windows).
// So for the Windows program the server first waits until the client has
// taken every byte sent, then a moment more so that it waits in its next
// receive.
void appendReset(Script& script);

// The limits a case can set on the process the tested program starts in
// (RunOptions::addressSpaceLimit, dataLimit, fileSizeLimit).
enum class Limit { kAddressSpace, kData, kFileSize };

// Empty when a limit of that kind, set on the process started, binds the
// tested program alone; otherwise why not, for a case to skip with. It binds
// something else as well wherever another program starts it and runs in
// that process: a command prefix (valgrind, qemu-user, Wine), or an
// interpreter the kernel hands it to (binfmt_misc: qemu-user for another
// processor). A limit on memory is then that runner's too: what it maps for
// itself counts against it, so a case would test whether the runner
// survives the limit (qemu-user has died of one) instead of the program; nor
// does it fit a build with the address sanitizer, whose shadow memory counts
// against it. A file-size limit binds the program alone: the runners write
// no file that could reach it.
std::string whyLimitBindsMoreThanTheProgram(Limit limit);

// Held by a case whose program takes gigabytes of memory (a body or a
// header that grows to its limit of 4 GiB): such cases, in every test program
// and lane that CTest runs side by side, take turns, so that what they hold
// never adds up past the machine's memory. A lock on a file of the system's
// temporary directory, released with the object (or the process).
class GigabytesTurn {
 public:
  GigabytesTurn();
  ~GigabytesTurn();
  GigabytesTurn(const GigabytesTurn&) = delete;
  GigabytesTurn& operator=(const GigabytesTurn&) = delete;

 private:
  int fd_ = -1;
};

// The nginx on 127.0.0.1 that serves the whole-download cases' files
// (empty.bin, one.bin, 100k.bin, 64m.bin), as the test set-up started it:
// BRINDLEFETCH_NGINX names its folder, which holds the port in `port` and
// the files in `www`. Fails the calling test when the variable names a
// folder without a port; nullopt when there is no such variable.
struct NginxSite {
  std::string port;
  std::filesystem::path root;
};
std::optional<NginxSite> nginxSite();

}  // namespace brindlefetch::test

#endif  // BRINDLEFETCH_TESTS_TEST_UTIL_H_
