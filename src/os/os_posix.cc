// os on Linux and other POSIX systems. What only some systems have (Linux's
// batched receive, its page moves, flags that save a call) is used where the
// build found it (cmake/posix-features.cmake defines BRINDLEFETCH_HAVE_*), and
// a plain POSIX way stands in everywhere else. BRINDLEFETCH_PORTABLE_POSIX
// builds the plain ways on Linux too, so that the tests run them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <type_traits>

#include "os/host_entry.h"
#include "os/os.h"

// Anonymous mappings under their older name (macOS before 10.11, ...).
#if !defined(MAP_ANONYMOUS) && defined(MAP_ANON)
#define MAP_ANONYMOUS MAP_ANON
#endif

namespace brindlefetch::os {

void prepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
#ifdef SIGXFSZ
  // A write past the file-size limit (ulimit -f) fails with EFBIG instead,
  // and the run ends with that write's failure report.
  ::signal(SIGXFSZ, SIG_IGN);
#endif
  // A standard descriptor the process was started without must not be taken
  // by the first socket or file it opens (a closed standard output would
  // send the body to the server). Hold it with the null device opened for
  // reading only, so writes to it still fail.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

namespace {

// The argv that arguments() read: its strings are what ps and
// /proc/PID/cmdline show.
int commandLineCount_ = 0;
char** commandLine_ = nullptr;

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
  commandLineCount_ = argc;
  commandLine_ = argv;
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return args;
}

void blankArgumentBytes(std::size_t argument, std::size_t offset,
                        std::size_t length) {
  if (commandLine_ == nullptr ||
      argument >= static_cast<std::size_t>(commandLineCount_) ||
      commandLine_[argument] == nullptr) {
    return;
  }
  char* text = commandLine_[argument];
  const std::size_t size = std::strlen(text);
  if (offset > size || length > size - offset)
    return;
  std::memset(text + offset, ' ', length);
}

std::string errorText(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  auto pick = [&](auto result) -> const char* {
    if constexpr (std::is_same_v<decltype(result), char*>) {
      return result;
    } else {
      return result == 0 ? buf : "Unknown error";
    }
  };
  return pick(::strerror_r(code, buf, sizeof buf));
}

FileHandle standardOutput() {
  return STDOUT_FILENO;
}

bool isCharacterDevice(FileHandle h) {
  struct stat st;
  return ::fstat(static_cast<int>(h), &st) == 0 && S_ISCHR(st.st_mode);
}

FileHandle openNewOutput(const std::string& name) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd < 0 ? kInvalidFile : fd;
}

long writeFile(FileHandle h, const void* data, std::size_t n) {
  return static_cast<long>(::write(static_cast<int>(h), data, n));
}

bool closeFile(FileHandle h) {
  return ::close(static_cast<int>(h)) == 0;
}

int lastError() {
  return errno;
}

int noSpaceError() {
  return ENOSPC;
}

bool wouldBlock(int code) {
#if EWOULDBLOCK != EAGAIN
  if (code == EWOULDBLOCK)
    return true;
#endif
  return code == EAGAIN;
}

bool waitUntilWritable(FileHandle h) {
  pollfd target{};
  target.fd = static_cast<int>(h);
  target.events = POLLOUT;
  return ::poll(&target, 1, -1) >= 0;
}

int startSockets() {
  return 0;
}

void endSockets() {}

static_assert(AF_INET == kIpv4AddressType);

bool lookupHost(const std::string& name, HostEntry* entry) {
  const hostent* he = ::gethostbyname(name.c_str());
  if (he == nullptr) {
    return false;
  }
  copyHostEntry(he->h_addrtype, he->h_length, he->h_name, he->h_aliases,
                he->h_addr_list, entry);
  return true;
}

std::uint32_t parseDottedAddress(const std::string& text) {
  return ::inet_addr(text.c_str());
}

std::uint32_t hostToNetwork32(std::uint32_t v) {
  return htonl(v);
}
std::uint32_t networkToHost32(std::uint32_t v) {
  return ntohl(v);
}
std::uint16_t hostToNetwork16(std::uint16_t v) {
  return htons(v);
}

SocketHandle createTcpSocket() {
#ifdef BRINDLEFETCH_HAVE_SOCK_CLOEXEC
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0)
    return kInvalidSocket;
#else
  // Closed on exec in a second step: nothing runs another program while the
  // socket is made.
  const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0)
    return kInvalidSocket;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return kInvalidSocket;
  }
#endif
#if !defined(BRINDLEFETCH_HAVE_MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  // Where a send cannot be told not to raise SIGPIPE, the socket can (the
  // BSDs, macOS). prepareProcess ignores SIGPIPE for the whole process in any
  // case.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

int connectSocket(SocketHandle s, std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = port;
  sa.sin_addr.s_addr = address;
  if (::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&sa),
                sizeof sa) == 0) {
    return 0;
  }
  return errno;
}

// A blocking connect's EAGAIN is a failure like any other, so the attempt
// fails and the next one is made.
bool countsAsConnected(int) {
  return false;
}

long sendBytes(SocketHandle s, const void* data, std::size_t n) {
#ifdef BRINDLEFETCH_HAVE_MSG_NOSIGNAL
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;  // SIGPIPE is ignored (prepareProcess)
#endif
  return static_cast<long>(::send(static_cast<int>(s), data, n, kFlags));
}

namespace {

// A receive that found the end of the queue (the system gave 0) while an
// error is held. A plain receive meets a pending error only once the queue
// is empty, and after the peer's close not at all: it finds the end first,
// whatever came later. Linux sets EPIPE, not ECONNRESET, for a reset that
// arrives after the peer's close (CLOSE_WAIT), so EPIPE is the end.
// Anything else is the failure a plain receive would have reported here.
// Every error the system sets on a TCP connection ends it (a reset, a
// time-out), so the receives that reach this point do not wait.
long endOfQueue(ReceiveState* state, bool take) {
  const int held = state->heldError;
  if (held == 0)
    return 0;
  if (take)
    state->heldError = 0;
  if (held == EPIPE)
    return 0;
  errno = held;
  return -1;
}

}  // namespace

long receiveBytes(SocketHandle s, void* data, std::size_t n,
                  ReceiveState* state) {
  const long received =
      static_cast<long>(::recv(static_cast<int>(s), data, n, 0));
  return received == 0 ? endOfQueue(state, true) : received;
}

long peekBytes(SocketHandle s, void* data, std::size_t n, ReceiveState* state) {
  const long received =
      static_cast<long>(::recv(static_cast<int>(s), data, n, MSG_PEEK));
  return received == 0 ? endOfQueue(state, false) : received;
}

namespace {

#ifdef BRINDLEFETCH_HAVE_RECVMMSG
// True once the system has refused a batched receive (a seccomp filter, an
// emulator, a kernel without it): from then on every batch is one receive.
std::atomic<bool> batchesRefused_{false};

// recvmmsg's failures that say the call itself is refused, whatever the
// socket: ENOSYS (no such call), EPERM (a filter that forbids it), EINVAL (a
// flag it does not know).
bool refusesBatches(int code) {
  return code == ENOSYS || code == EPERM || code == EINVAL;
}
#endif

// One receive into the first block. Where batches are not to be had, this is
// the whole call: a loop of non-blocking receives could lose a failure that
// comes after some data (a loop cannot hand it back), and a reset taken for
// the end would store a cut body.
long receiveOneBlock(SocketHandle s, std::uint8_t* data, std::size_t block,
                     std::size_t* sizes, ReceiveState* state) {
  const long received = receiveBytes(s, data, block, state);
  if (received < 0)
    return -1;
  sizes[0] = static_cast<std::size_t>(received);
  return 1;
}

}  // namespace

long receiveBlocks(SocketHandle s, std::uint8_t* data, std::size_t block,
                   std::size_t count, std::size_t* sizes, ReceiveState* state) {
#ifdef BRINDLEFETCH_HAVE_RECVMMSG
  // While an error is held, the bytes queued ahead of it are received
  // plainly, one receive a call, until the queue ends.
  if (count <= 1 || state->heldError != 0 ||
      batchesRefused_.load(std::memory_order_relaxed)) {
    return receiveOneBlock(s, data, block, sizes, state);
  }
  // A batch holds only blocks whose bytes have all arrived, so that each of
  // its receives is served from the queue and none can meet a failure that
  // follows the data (a reset): that failure meets the first receive of a
  // later call, which every system reports. A system-call layer that makes
  // recvmmsg a loop of receives (qemu-user) drops a failure met after the
  // first, and the next call would find the end instead. When less than two
  // blocks have arrived, one plain receive waits for more.
  int queued = 0;
  if (::ioctl(static_cast<int>(s), FIONREAD, &queued) != 0 || queued < 0)
    return receiveOneBlock(s, data, block, sizes, state);
  count = std::min(
      {count, kMostBlocksPerCall, static_cast<std::size_t>(queued) / block});
  if (count <= 1)
    return receiveOneBlock(s, data, block, sizes, state);
  mmsghdr messages[kMostBlocksPerCall];
  iovec vectors[kMostBlocksPerCall];
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = {data + i * block, block};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const int made =
      ::recvmmsg(static_cast<int>(s), messages, static_cast<unsigned>(count),
                 MSG_WAITFORONE, nullptr);
  if (made < 0) {
    const int code = errno;
    if (refusesBatches(code)) {
      // Nothing was taken from the connection: receive it plainly instead.
      batchesRefused_.store(true, std::memory_order_relaxed);
      return receiveOneBlock(s, data, block, sizes, state);
    }
    // Interrupted, or short of memory: the caller tries again.
    if (classify(code) != Failure::kFatal)
      return -1;
    // Linux's recvmmsg looks at the socket's pending error before its queue:
    // it hands the error over and clears it, and takes none of the bytes
    // counted above, which a plain receive would have taken first. Hold the
    // error behind them. Checking for a pending error first (poll) would not
    // spare this: a reset can arrive between the check and the batch.
    state->heldError = code;
    return receiveOneBlock(s, data, block, sizes, state);
  }
  for (int i = 0; i < made; ++i) sizes[i] = messages[i].msg_len;
  return made;
#else
  (void)count;
  return receiveOneBlock(s, data, block, sizes, state);
#endif
}

bool querySocketType(SocketHandle s) {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_TYPE, &type,
                      &length) == 0;
}

void closeSocket(SocketHandle s) {
  ::close(static_cast<int>(s));
}

Failure classify(int code) {
  switch (code) {
    case EINTR:
      return Failure::kInterrupted;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
    case ENOMEM:
      return Failure::kTransient;
    default:
      return Failure::kFatal;
  }
}

namespace {

#ifdef BRINDLEFETCH_HAVE_MREMAP
std::size_t pageSize() {
  static const std::size_t size =
      static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}
#endif

std::size_t roundUp(std::size_t n, std::size_t unit) {
  return (n + unit - 1) / unit * unit;
}

#ifdef BRINDLEFETCH_HAVE_MAP_NORESERVE
// Reserved address space is not counted against the system's commit limit
// until it is made writable.
constexpr int kReserveFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#else
constexpr int kReserveFlags = MAP_PRIVATE | MAP_ANONYMOUS;
#endif

}  // namespace

std::uint8_t* reserveAddressSpace(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - kAddressSpaceUnit)
    return nullptr;
  // Mapped one unit larger, then trimmed to an aligned start.
  const std::size_t span = size + kAddressSpaceUnit;
  void* p = ::mmap(nullptr, span, PROT_NONE, kReserveFlags, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  auto* const start = static_cast<std::uint8_t*>(p);
  const std::size_t head =
      roundUp(reinterpret_cast<std::uintptr_t>(start), kAddressSpaceUnit) -
      reinterpret_cast<std::uintptr_t>(start);
  if (head > 0)
    ::munmap(start, head);
  if (span - head > size)
    ::munmap(start + head + size, span - head - size);
  return start + head;
}

bool commitAddressSpace(std::uint8_t* base, std::size_t size,
                        std::size_t reserved) {
  // In whole huge pages: a huge page only backs a range that covers it all.
  const std::size_t length =
      std::min(roundUp(size, kAddressSpaceUnit), reserved);
  if (::mprotect(base, length, PROT_READ | PROT_WRITE) != 0)
    return false;
#ifdef BRINDLEFETCH_HAVE_MADV_HUGEPAGE
  // Huge pages where the system has them, once the store has outgrown its
  // first unit: fewer page faults and TLB misses while a large body streams
  // in. Until then small pages: a small body costs the pages it fills, not a
  // huge page of 2 MiB cleared whole on its first byte (a fifth of the time
  // a 1 KiB download took). The advice covers the whole reservation, so that
  // it stays one mapping that mremap can move.
  if (length > kAddressSpaceUnit)
    ::madvise(base, reserved, MADV_HUGEPAGE);
#endif
  return true;
}

std::uint8_t* moveAddressSpace(std::uint8_t* base, std::size_t used,
                               std::size_t* reserved, std::size_t size) {
  // The part never committed goes back first, so that a small address space
  // (a 32-bit build) has room for the larger place.
  used = std::min(roundUp(used, kAddressSpaceUnit), *reserved);
  if (*reserved > used) {
    ::munmap(base + used, *reserved - used);
    *reserved = used;
  }
#ifdef BRINDLEFETCH_HAVE_MREMAP
  const std::size_t wanted = roundUp(size, pageSize());
  void* p = ::mremap(base, used, wanted, MREMAP_MAYMOVE);
  if (p == MAP_FAILED)
    return nullptr;
  *reserved = wanted;
  return static_cast<std::uint8_t*>(p);
#else
  // Pages cannot be moved: the caller copies them to a new reservation.
  (void)size;
  return nullptr;
#endif
}

void releaseAddressSpace(std::uint8_t* base, std::size_t reserved) {
  ::munmap(base, reserved);
}

void sleepMilliseconds(std::uint32_t ms) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace brindlefetch::os
