// os: the one seam between the program and the operating system. Each
// function is a thin wrapper around one system service: no policy, no
// throwing. Callers apply the rules (retries, failures, messages).
// os_posix.cc implements it for Linux and other POSIX systems, os_windows.cc
// for Windows; the build compiles exactly one of them.
#ifndef BRINDLEFETCH_OS_OS_H_
#define BRINDLEFETCH_OS_OS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brindlefetch::os {

// --- Process -------------------------------------------------------------

// Done once at start-up, before anything else: a closed pipe or a write past
// the file-size limit must end in a failed write, never in death by a
// signal.
void prepareProcess();

// The argument vector as UTF-8 byte strings, the program's name first. POSIX
// takes argv as it is; Windows rebuilds it from the wide command line and
// ignores argc/argv.
std::vector<std::string> arguments(int argc, char** argv);

// Overwrites with blanks `length` bytes from byte `offset` of argument
// `argument` (counted as arguments() returned them; bytes of their UTF-8
// text) in the process's own command line as other processes read it: the
// argv strings of the arguments() call on POSIX (ps, /proc/PID/cmdline); the
// command line in the process's parameters on Windows, where the characters
// that spell those bytes are blanked, escapes included. The vector that
// arguments() returned is not touched. Does nothing for a span that does not
// fit, or before arguments() was called.
void blankArgumentBytes(std::size_t argument, std::size_t offset,
                        std::size_t length);

// The system's text for an error code ("Bad file descriptor", ...).
std::string errorText(int code);

// --- Files and standard output --------------------------------------------

// A file descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kInvalidFile = -1;

FileHandle standardOutput();
// True for a console or the null device (GetFileType's FILE_TYPE_CHAR).
bool isCharacterDevice(FileHandle h);

// Creates the file, or empties it when it exists, opened for writing only and
// shared for reading and writing with other processes. kInvalidFile on
// failure. `name` is UTF-8.
FileHandle openNewOutput(const std::string& name);
// One write call. Returns the bytes written, or -1 with lastError() set.
long writeFile(FileHandle h, const void* data, std::size_t n);
// Releases the handle, also when it fails. False with lastError() set when
// the system reports a failure: the error of a write it had delayed (a
// network file system, a quota) may come back only here.
bool closeFile(FileHandle h);

// The error code of the latest failed file or socket call on this thread.
int lastError();
// The code a write that moved nothing stands for ("No space left on device").
int noSpaceError();

// True when a failed write's code says that the handle takes no more bytes
// for now and the write did not wait (EAGAIN, EWOULDBLOCK): a pipe in
// non-blocking mode, whose mode belongs to the pipe and may come from the
// parent that handed it down. Always false on Windows.
bool wouldBlock(int code);
// Waits, as long as it takes, until `h` can take a write (poll for POLLOUT;
// an error or hang-up on it ends the wait too, and the next write reports
// it). False with lastError() set when the wait itself fails, also when a
// signal cuts it short. Returns true at once on Windows.
bool waitUntilWritable(FileHandle h);

// --- Sockets ---------------------------------------------------------------

using SocketHandle = std::intptr_t;
// All bits set: no socket.
inline constexpr SocketHandle kInvalidSocket = -1;

// The socket library's start (WSAStartup 0x2020) and end. startSockets
// returns 0 or the library's error code.
int startSockets();
void endSockets();

// A host-by-name lookup result, copied out of the resolver's storage.
struct HostEntry {
  int addressType = 0;    // 2 for IPv4
  int addressLength = 0;  // 4 for IPv4
  std::string officialName;
  std::vector<std::string> aliases;
  std::vector<std::uint32_t> addresses;  // network byte order, resolver order
};
// gethostbyname. The resolver's storage is shared by the process: the caller
// holds its lookup lock around this call. False when the name is unknown.
bool lookupHost(const std::string& name, HostEntry* entry);

// inet_addr: the dotted IPv4 address in network byte order, or 0xFFFFFFFF
// when `text` is no such address.
std::uint32_t parseDottedAddress(const std::string& text);

std::uint32_t hostToNetwork32(std::uint32_t v);
std::uint32_t networkToHost32(std::uint32_t v);
std::uint16_t hostToNetwork16(std::uint16_t v);

// A blocking IPv4 TCP socket, or kInvalidSocket with lastError() set.
SocketHandle createTcpSocket();
// Blocking connect to an IPv4 address and port, both in network byte order.
// Returns 0, or the system's error code.
int connectSocket(SocketHandle s, std::uint32_t address, std::uint16_t port);
// True when a failed connect's code is Windows' "would block" (10035), which
// a socket whose blocking flag reads false takes as connected. Always false
// on POSIX: a blocking connect that fails has not connected, whatever the
// code (EAGAIN too: no free entries in the routing cache).
bool countsAsConnected(int code);
// One send; never raises SIGPIPE. Bytes sent, or -1 with lastError() set.
long sendBytes(SocketHandle s, const void* data, std::size_t n);
// What the receives of one connection carry from one call to the next. The
// caller keeps one per connection, value-initialised, and hands the same one
// to every receive on that connection.
struct ReceiveState {
  // The error a batched receive was handed ahead of bytes still queued (0:
  // none). It stands where a plain receive would have met it: behind those
  // bytes, at the end of the queue.
  int heldError = 0;
};
// One receive. Bytes received, 0 when the peer has closed its side, or -1
// with lastError() set. Where the queue ends (the system's receive gives 0)
// with an error held in `state`, it says what a plain receive would have
// said there: the end when the error is a reset that followed the peer's
// close, otherwise -1 with lastError() giving the held error, which is then
// forgotten.
long receiveBytes(SocketHandle s, void* data, std::size_t n,
                  ReceiveState* state);
// As receiveBytes, but the bytes stay in the connection's queue: the next
// receive gets them again (MSG_PEEK). Waits until something has arrived. A
// held error is reported as receiveBytes reports it, and kept.
long peekBytes(SocketHandle s, void* data, std::size_t n, ReceiveState* state);
// The most receives one receiveBlocks call makes.
inline constexpr std::size_t kMostBlocksPerCall = 256;
// Up to `count` (at most kMostBlocksPerCall) receives of at most `block`
// bytes each, the i-th into data + i * block, in one call where the system
// can (recvmmsg). Only as many whole blocks as have already arrived are
// received together; when fewer than two have, one receive waits for what
// comes. sizes[i] is the i-th receive's count (0: the peer has closed its
// side). Returns how many receives were made (at least 1), or -1 with
// lastError() set when the first failed: no later one can fail, as every
// byte it takes was there before the call. Whatever the system does with a
// batch, the answers are those that plain receives of `block` bytes would
// give: a pending error that the system hands to a batch before the bytes
// queued ahead of it (Linux's recvmmsg does) is held in `state` and the
// bytes are received plainly until the queue ends (see receiveBytes).
long receiveBlocks(SocketHandle s, std::uint8_t* data, std::size_t block,
                   std::size_t count, std::size_t* sizes, ReceiveState* state);
// getsockopt(SOL_SOCKET, SO_TYPE): true when the query succeeds.
bool querySocketType(SocketHandle s);
void closeSocket(SocketHandle s);

// How a failed send or receive (or a wait for standard output) may go on.
enum class Failure {
  kInterrupted,  // a signal cut the call short: call again at once
  kTransient,    // would block, no buffers: call again after a pause
  kFatal,        // reset, timed out, unreachable, ...: give up
};
Failure classify(int code);

// --- Memory --------------------------------------------------------------

// Address space for a body store (the growth rule is stream/region.h's).
// One unit of reservation and commitment: a huge page where the system has
// them.
inline constexpr std::size_t kAddressSpaceUnit = std::size_t{2} << 20;
// `size` bytes (a multiple of kAddressSpaceUnit) of address space, aligned to
// the unit, without access and not backed by memory; nullptr when the system
// refuses. Huge pages back it where the system has them, once more than its
// first unit is committed: a small body pays for the pages it fills.
std::uint8_t* reserveAddressSpace(std::size_t size);
// Makes the first `size` bytes of a reservation of `reserved` bytes readable
// and writable; pages past `size` cost nothing until written. False when the
// system refuses (its commit limit).
bool commitAddressSpace(std::uint8_t* base, std::size_t size,
                        std::size_t reserved);
// Moves the first `used` bytes of a reservation to a place with room for
// `size` bytes without copying them, where the system can (mremap); the
// unused rest of the reservation is given back first. The new base, or
// nullptr when the system cannot (the old reservation is then still valid,
// possibly shrunk to `used` bytes: *reserved tells).
std::uint8_t* moveAddressSpace(std::uint8_t* base, std::size_t used,
                               std::size_t* reserved, std::size_t size);
void releaseAddressSpace(std::uint8_t* base, std::size_t reserved);

// --- Time ------------------------------------------------------------------

void sleepMilliseconds(std::uint32_t ms);

}  // namespace brindlefetch::os

#endif  // BRINDLEFETCH_OS_OS_H_
