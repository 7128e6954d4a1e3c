// The ways a body can arrive, played on real loopback connections: bytes of
// sizes at and around the edges of a block and of a batch of blocks, then the
// peer's orderly close (FIN), its reset (RST: a close with a zero linger
// time) or a close and then a reset; all of it queued before the first
// receive, all of it arriving while the receiver waits, or the first bytes
// waking a waiting receive and the rest queued behind them before the next.
// Each pattern is played twice, to the program's body loop (readBody over a
// SocketStream: batches of receives where the system has them) and to plain
// receives of the same block size, one at a time. Both must take the same
// bytes and end the same way, and that way is the one the pattern calls for:
// the end after a close, whatever came later; a failure after a reset that no
// close came before.
//
// The receiving side runs on the test's thread; the peer plays the pattern on
// a thread of its own and holds the receiver at a gate before the receives it
// must not make yet, so that every pattern arrives the same way each time.
#ifdef _WIN32
#include <winsock2.h>  // windows.h too, after it
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/response.h"
#include "net/internet_address.h"
#include "net/tcp_socket.h"
#include "os/os.h"
#include "runtime/failure.h"
#include "stream/memory_stream.h"
#include "stream/socket_stream.h"

namespace brindlefetch {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The bound on each wait of a pattern: a stuck peer or receiver fails the
// row instead of hanging the test.
constexpr milliseconds kPatternWait{20000};
// Room for every byte of the largest pattern in the receiver's queue while
// nothing is received (the default window would hold a fraction of it).
constexpr int kReceiveBuffer = 4 << 20;

// --- the peer's side of the connection, on either system ---------------------

#ifdef _WIN32
using PeerSocket = SOCKET;
constexpr PeerSocket kNoPeer = INVALID_SOCKET;
constexpr int kShutdownWrite = SD_SEND;
constexpr int kResetCode = WSAECONNRESET;
void closePeer(PeerSocket s) {
  ::closesocket(s);
}
using AddressLength = int;
#else
using PeerSocket = int;
constexpr PeerSocket kNoPeer = -1;
constexpr int kShutdownWrite = SHUT_WR;
constexpr int kResetCode = ECONNRESET;
void closePeer(PeerSocket s) {
  ::close(s);
}
using AddressLength = socklen_t;
#endif

PeerSocket peerOf(os::SocketHandle s) {
  return static_cast<PeerSocket>(s);
}

// Wine (8.0) reports a reset only to a receive that waits when it arrives;
// one that arrives while bytes are still queued, or between two receives,
// makes the next receive find the end instead (Windows itself reports
// WSAECONNRESET).
bool underWine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr &&
         ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// What the receiver's system has of the connection, looked at from the
// peer's thread without taking anything: the bytes queued, whether the
// peer's close or reset has arrived. Windows Sockets has no way to see a
// close or a reset without a receive: there the peer gives the loopback a
// moment instead.
std::size_t queuedBytes(os::SocketHandle s) {
#ifdef _WIN32
  u_long queued = 0;
  ::ioctlsocket(peerOf(s), FIONREAD, &queued);
#else
  int queued = 0;
  ::ioctl(peerOf(s), FIONREAD, &queued);
#endif
  return static_cast<std::size_t>(std::max<long long>(queued, 0));
}

enum class Arrived { kClose, kReset };

bool hasArrived(os::SocketHandle s, Arrived what) {
#ifdef POLLRDHUP
  pollfd p{peerOf(s), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0)
    return false;
  // A reset raises POLLRDHUP as well: the close is checked for only where no
  // reset can have come yet.
  return (p.revents & (what == Arrived::kClose ? POLLRDHUP : POLLERR)) != 0;
#else
  (void)s;
  (void)what;
  std::this_thread::sleep_for(milliseconds(10));
  return true;
#endif
}

// Whether the thread `thread` sleeps in the system (the receive it is about
// to make, once it has said so): read from /proc where there is one, else a
// moment is given.
using ThreadId = long;
ThreadId currentThread() {
#ifdef _WIN32
  return static_cast<ThreadId>(::GetCurrentThreadId());
#else
  return static_cast<ThreadId>(::syscall(SYS_gettid));
#endif
}

bool sleepsInTheSystem(ThreadId thread) {
#ifndef _WIN32
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string text;
  if (std::getline(stat, text)) {
    const std::size_t name = text.rfind(')');
    return name != std::string::npos && name + 2 < text.size() &&
           text[name + 2] == 'S';
  }
#else
  (void)thread;
#endif
  std::this_thread::sleep_for(milliseconds(50));
  return true;
}

// A loopback listener, and the peer's end of the one connection it accepts.
class Peer {
 public:
  Peer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    AddressLength length = sizeof address;
    if (listener_ == kNoPeer ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address),
                      &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~Peer() {
    if (peer_ != kNoPeer)
      closePeer(peer_);
    if (listener_ != kNoPeer)
      closePeer(listener_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // 0 when there is no listener.
  std::uint16_t port() const { return port_; }

  // Takes the connection that has completed in the backlog.
  bool accept() {
    peer_ = ::accept(listener_, nullptr, nullptr);
    if (peer_ == kNoPeer)
      return false;
#ifdef _WIN32
    const DWORD limit = static_cast<DWORD>(kPatternWait.count());
#else
    const timeval limit{static_cast<time_t>(kPatternWait.count() / 1000), 0};
#endif
    // A send that cannot go on (a receiver that never takes its bytes) fails
    // in time instead of waiting for ever.
    ::setsockopt(peer_, SOL_SOCKET, SO_SNDTIMEO,
                 reinterpret_cast<const char*>(&limit), sizeof limit);
    return true;
  }

  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const int chunk =
          static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
#ifdef _WIN32
      const int n = ::send(peer_, bytes.data() + sent, chunk, 0);
#else
      const int n = static_cast<int>(
          ::send(peer_, bytes.data() + sent, chunk, MSG_NOSIGNAL));
#endif
      if (n <= 0)
        return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  void close() {
    ::shutdown(peer_, kShutdownWrite);
  }
  void reset() {
    if (peer_ == kNoPeer)
      return;
    linger abort{};
    abort.l_onoff = 1;
    abort.l_linger = 0;
    ::setsockopt(peer_, SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char*>(&abort), sizeof abort);
    closePeer(peer_);
    peer_ = kNoPeer;
  }

 private:
  PeerSocket listener_ = kNoPeer;
  PeerSocket peer_ = kNoPeer;
  std::uint16_t port_ = 0;
};

// --- the receiving side ------------------------------------------------------

// A connected TcpSocket that lets the peer see how far its receives have
// come, and holds each receive at a gate until the peer lets it through.
class WatchedSocket : public TcpSocket {
 public:
  using TcpSocket::TcpSocket;

  long receive(std::uint8_t* data, std::size_t n) override {
    if (!enter())
      return stuck();
    const long got = TcpSocket::receive(data, n);
    leave(got > 0 ? static_cast<std::size_t>(got) : 0, got == 0, 1);
    return got;
  }
  long receiveBlocks(std::uint8_t* data, std::size_t block, std::size_t count,
                     std::size_t* sizes) override {
    if (!enter())
      return stuck();
    const long made = TcpSocket::receiveBlocks(data, block, count, sizes);
    std::size_t bytes = 0;
    bool ended = false;
    for (long i = 0; i < made; ++i) {
      bytes += sizes[i];
      ended = ended || sizes[i] == 0;
    }
    leave(bytes, ended, made);
    return made;
  }
  int lastError() const override {
    return stuck_ ? kResetCode : TcpSocket::lastError();
  }

  // The receiver's side: the thread that receives.
  void receiveOn(ThreadId thread) { thread_ = thread; }

  // The peer's side. Lets receives through: `calls` more, or every one.
  void open(std::size_t calls = kEvery) {
    const std::lock_guard<std::mutex> lock(mutex_);
    allowed_ = calls == kEvery ? kEvery : calls_ + calls;
    changed_.notify_all();
  }
  // Waits until the receiver has taken `bytes` bytes in all and sleeps in
  // the system in its next receive, or has seen the end.
  bool waitUntilWaiting(std::size_t bytes, Clock::time_point by) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_until(lock, by, [&] {
            return ended_ || (taken_ == bytes && inside_);
          })) {
        return false;
      }
      if (ended_)
        return true;
    }
    while (!sleepsInTheSystem(thread_)) {
      if (Clock::now() >= by)
        return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Waits until the receiver stands at a closed gate, or has seen the end.
  bool waitAtGate(Clock::time_point by) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, by, [&] { return ended_ || atGate_; });
  }
  std::size_t taken() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
  }
  bool ended() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  long batches() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }

 private:
  static constexpr std::size_t kEvery = std::numeric_limits<std::size_t>::max();

  bool enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    atGate_ = true;
    changed_.notify_all();
    const bool through = changed_.wait_until(lock, Clock::now() + kPatternWait,
                                             [&] { return calls_ < allowed_; });
    atGate_ = false;
    if (!through) {
      ADD_FAILURE() << "the peer never let receive " << calls_ << " through";
      return false;
    }
    ++calls_;
    inside_ = true;
    changed_.notify_all();
    return true;
  }
  void leave(std::size_t bytes, bool ended, long made) {
    // The receive's own error code stays for the caller to read.
    const int code = errno;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      inside_ = false;
      taken_ += bytes;
      ended_ = ended_ || ended;
      if (made > 1)
        ++batches_;
      changed_.notify_all();
    }
    errno = code;
  }
  // A gate the peer never opened: the receive fails as after a reset.
  long stuck() {
    stuck_ = true;
    return -1;
  }

  ThreadId thread_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t allowed_ = 0;
  std::size_t calls_ = 0;
  bool atGate_ = false;
  bool inside_ = false;
  std::size_t taken_ = 0;
  bool ended_ = false;
  long batches_ = 0;
  bool stuck_ = false;
};

// --- the patterns ----------------------------------------------------------

enum class Arrival {
  kQueued,      // everything has arrived before the first receive
  kWaiting,     // each part arrives while the receiver waits in a receive
  kWakeQueued,  // the bytes wake a waiting receive; the rest of the pattern
                // is queued behind what it took before the next receive
};
enum class Ending { kClose, kReset, kCloseThenReset };

const char* arrivalName(Arrival a) {
  switch (a) {
    case Arrival::kQueued:
      return "all queued before the first receive";
    case Arrival::kWaiting:
      return "arriving while the receiver waits";
    case Arrival::kWakeQueued:
      return "waking a receive, the rest queued behind it";
  }
  return "?";
}
const char* endingName(Ending e) {
  switch (e) {
    case Ending::kClose:
      return "FIN";
    case Ending::kReset:
      return "RST";
    case Ending::kCloseThenReset:
      return "FIN then RST";
  }
  return "?";
}

struct Pattern {
  std::size_t block;
  std::size_t bytes;
  Arrival arrival;
  Ending ending;

  std::string name() const {
    return std::to_string(bytes) + " bytes, then " + endingName(ending) + ", " +
           arrivalName(arrival) + ", blocks of " + std::to_string(block);
  }
};

// What the receiver made of a pattern: the bytes taken, in order, and how it
// ended ("the end", or the failure's message).
struct Outcome {
  std::string bytes;
  std::string ending;
};

// Pseudo-random bytes, so that a block out of place shows.
std::string bodyOf(std::size_t size) {
  std::string body(size, '\0');
  std::uint32_t state = 2463534242u;
  for (char& c : body) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  return body;
}

// Plays `p` to `client` from `peer`; an empty result when it went as
// planned, else what went wrong.
std::string play(const Pattern& p, const std::string& body, Peer& peer,
                 WatchedSocket& client) {
  const Clock::time_point by = Clock::now() + kPatternWait;
  const os::SocketHandle s = client.handle();
  const bool closes = p.ending != Ending::kReset;
  const bool resets = p.ending != Ending::kClose;
  // Holds the peer until the receiver's system has what was sent.
  const auto until = [&](auto arrived) {
    while (!arrived()) {
      if (Clock::now() >= by)
        return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  };
  const auto allQueued = [&] {
    return until([&] { return client.taken() + queuedBytes(s) == p.bytes; });
  };
  const auto closeArrived = [&] {
    return until(
        [&] { return client.ended() || hasArrived(s, Arrived::kClose); });
  };
  const auto resetArrived = [&] {
    return until([&] { return hasArrived(s, Arrived::kReset); });
  };

  switch (p.arrival) {
    case Arrival::kQueued:
    case Arrival::kWakeQueued:
      if (p.arrival == Arrival::kWakeQueued) {
        client.open(1);
        if (!client.waitUntilWaiting(0, by))
          return "the receiver did not wait in its first receive";
      }
      if (!peer.send(body))
        return "the peer could not send the bytes";
      // The receive that woke takes what had arrived and comes back to the
      // gate; the rest is queued behind it.
      if (p.arrival == Arrival::kWakeQueued &&
          !(until([&] { return client.taken() > 0; }) && client.waitAtGate(by)))
        return "the bytes did not wake the receiver";
      if (!allQueued())
        return "the bytes did not all arrive";
      if (closes) {
        peer.close();
        if (!closeArrived())
          return "the close did not arrive";
      }
      if (resets) {
        peer.reset();
        if (!resetArrived())
          return "the reset did not arrive";
      }
      client.open();
      return "";
    case Arrival::kWaiting:
      client.open();
      if (!client.waitUntilWaiting(0, by))
        return "the receiver did not wait in its first receive";
      if (!peer.send(body))
        return "the peer could not send the bytes";
      if (!client.waitUntilWaiting(p.bytes, by))
        return "the receiver did not take the bytes";
      if (closes) {
        peer.close();
        if (resets && !closeArrived())
          return "the close did not arrive";
      }
      if (resets)
        peer.reset();
      return "";
  }
  return "no such arrival";
}

// The store of every body loop in the test program. A store reserves its
// address space once, and qemu-user keeps its bookkeeping of every
// reservation a process has made (tens of megabytes for each): hundreds of
// stores would take gigabytes there. Each play writes from the start.
MemoryStream& sharedStore() {
  static MemoryStream store;
  return store;
}

// The program's body loop over a SocketStream.
Outcome receiveWithBodyLoop(WatchedSocket& client, std::size_t block) {
  SocketStream stream(client, 0);
  MemoryStream& body = sharedStore();
  body.seek(0, SeekFrom::kStart);
  Outcome out;
  try {
    readBody(stream, block, body, 0);
    out.ending = "the end";
  } catch (const ReadException& failure) {
    out.ending = failure.message();
  }
  const std::uint64_t taken = body.seek(0, SeekFrom::kCurrent);
  const auto bytes = body.contents().first(static_cast<std::size_t>(taken));
  out.bytes.assign(bytes.begin(), bytes.end());
  return out;
}

// Plain receives of `block` bytes each until one returns 0 or fails; a
// failure reported as the stream reports it.
Outcome receivePlainly(WatchedSocket& client, std::size_t block) {
  std::string buffer(block, '\0');
  Outcome out;
  for (;;) {
    const long got =
        client.receive(reinterpret_cast<std::uint8_t*>(buffer.data()), block);
    if (got > 0) {
      out.bytes.append(buffer, 0, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) {
      out.ending = "the end";
      return out;
    }
    const int code = client.lastError();
    if (os::classify(code) == os::Failure::kInterrupted)
      continue;
    out.ending = "Unable to receive from socket: " + os::errorText(code);
    return out;
  }
}

// The thread that plays the peer's side: one for the whole test program,
// never ended. Under 32-bit Wine on qemu-user, once a thread has ended the
// next socket's connect fails ("wine client error: write: Bad file
// descriptor").
class PeerThread {
 public:
  static PeerThread& the() {
    static PeerThread* const thread = new PeerThread;
    return *thread;
  }

  // Runs `job` on the thread; the previous one must have ended.
  void start(std::function<void()> job) {
    const std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
    busy_ = true;
    changed_.notify_all();
  }
  // Waits until the job has ended (every job here is bounded in time).
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
  }

 private:
  PeerThread() {
    std::thread([this] { run(); }).detach();
  }
  [[noreturn]] void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return job_ != nullptr; });
        job = std::move(job_);
        job_ = nullptr;
      }
      job();
      const std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool busy_ = false;
};

// One play of `p` to a fresh connection, received by `receiver`.
template <typename Receive>
Outcome playTo(const Pattern& p, const std::string& body, Receive receiver,
               long* batches) {
  Peer peer;
  if (peer.port() == 0) {
    ADD_FAILURE() << "no listening socket";
    return {};
  }
  WatchedSocket client(InternetAddress("127.0.0.1", peer.port()));
  const int room = kReceiveBuffer;
  ::setsockopt(peerOf(client.handle()), SOL_SOCKET, SO_RCVBUF,
               reinterpret_cast<const char*>(&room), sizeof room);
  if (!peer.accept()) {
    ADD_FAILURE() << "no connection accepted";
    return {};
  }
  client.receiveOn(currentThread());
  std::string problem;
  PeerThread& player = PeerThread::the();
  player.start([&] {
    problem = play(p, body, peer, client);
    if (!problem.empty()) {
      // Whatever the receiver waits for, it ends.
      peer.reset();
      client.open();
    }
  });
  const Outcome out = receiver(client, p.block);
  player.wait();
  EXPECT_EQ("", problem);
  *batches += client.batches();
  return out;
}

// The blocks of the table: one byte, either side of the default and the
// default, a page, and a block of which a batch holds only four.
constexpr std::size_t kBlocks[] = {1, 1023, 1024, 4096, 65536};

// Plays every size of the table for each block with `arrival` and `ending`,
// to the body loop and to plain receives, and compares what they made of it
// with each other and with what the ending calls for.
void checkPatterns(Arrival arrival, Ending ending) {
  const std::string expected =
      ending == Ending::kReset
          ? "Unable to receive from socket: " + os::errorText(kResetCode)
          : "the end";
  long batches = 0;
  for (const std::size_t block : kBlocks) {
    const std::size_t batch =
        block * std::clamp<std::size_t>(SocketStream::kBatchBytes / block, 1,
                                        os::kMostBlocksPerCall);
    // At and around the edges of a block, of the two blocks a batch needs,
    // and of a whole batch; a reset in the middle of a block; a whole batch
    // and two blocks more (a second batch). Arriving while the receiver
    // waits, fewer: each part waits until the receiver sleeps in the system.
    const std::set<std::size_t> sizes =
        arrival == Arrival::kWaiting
            ? std::set<std::size_t>{1, block, 2 * block + 1, batch + 1}
            : std::set<std::size_t>{1,
                                    block - 1,
                                    block,
                                    block + 1,
                                    2 * block - 1,
                                    2 * block,
                                    2 * block + 1,
                                    2 * block + block / 2,
                                    batch - 1,
                                    batch,
                                    batch + 1,
                                    batch + 2 * block + 1};
    for (const std::size_t bytes : sizes) {
      if (bytes == 0)
        continue;
      const Pattern p{block, bytes, arrival, ending};
      SCOPED_TRACE(p.name());
      const std::string body = bodyOf(bytes);
      const Outcome loop = playTo(p, body, receiveWithBodyLoop, &batches);
      const Outcome plain = playTo(p, body, receivePlainly, &batches);
      EXPECT_EQ(expected, plain.ending) << "plain receives";
      EXPECT_TRUE(plain.bytes == body)
          << "plain receives took " << plain.bytes.size() << " bytes";
      EXPECT_EQ(plain.ending, loop.ending) << "the body loop";
      EXPECT_TRUE(loop.bytes == plain.bytes)
          << "the body loop took " << loop.bytes.size() << " bytes";
    }
  }
#if defined(BRINDLEFETCH_HAVE_RECVMMSG)
  // Queued blocks must reach the system's batched receive, not only the
  // plain one (the fake recvmmsg of this test program passes it through).
  // Behind a reset the system hands the batch the error, and the bytes come
  // plainly.
  if (arrival != Arrival::kWaiting && ending == Ending::kClose) {
    EXPECT_GT(batches, 0) << "no batch of receives was made";
  }
#endif
}

class ReceiveArrivalPatterns : public testing::Test {
 protected:
  void SetUp() override {
    if (underWine() && sizeof(void*) == 4) {
      GTEST_SKIP() << "32-bit Wine runs under qemu-user here, where a "
                      "receive and the peer's thread beside it both wait "
                      "on one of Wine's server pipes and never return";
    }
    ASSERT_EQ(0, os::startSockets());
    started_ = true;
  }
  void TearDown() override {
    if (started_)
      os::endSockets();
  }

 private:
  bool started_ = false;
};

TEST_F(ReceiveArrivalPatterns, QueuedThenClose) {
  checkPatterns(Arrival::kQueued, Ending::kClose);
}
TEST_F(ReceiveArrivalPatterns, QueuedThenReset) {
  if (underWine()) {
    GTEST_SKIP() << "Wine (8.0) takes a reset that arrives before the queued "
                    "bytes are read for the end, where Windows reports "
                    "WSAECONNRESET";
  }
  checkPatterns(Arrival::kQueued, Ending::kReset);
}
TEST_F(ReceiveArrivalPatterns, QueuedThenCloseThenReset) {
  checkPatterns(Arrival::kQueued, Ending::kCloseThenReset);
}
TEST_F(ReceiveArrivalPatterns, WaitingThenClose) {
  checkPatterns(Arrival::kWaiting, Ending::kClose);
}
TEST_F(ReceiveArrivalPatterns, WaitingThenReset) {
  checkPatterns(Arrival::kWaiting, Ending::kReset);
}
TEST_F(ReceiveArrivalPatterns, WaitingThenCloseThenReset) {
  checkPatterns(Arrival::kWaiting, Ending::kCloseThenReset);
}
TEST_F(ReceiveArrivalPatterns, WakingThenClose) {
  checkPatterns(Arrival::kWakeQueued, Ending::kClose);
}
TEST_F(ReceiveArrivalPatterns, WakingThenReset) {
  if (underWine()) {
    GTEST_SKIP() << "Wine (8.0) takes a reset that arrives between two "
                    "receives for the end, where Windows reports "
                    "WSAECONNRESET";
  }
  checkPatterns(Arrival::kWakeQueued, Ending::kReset);
}
TEST_F(ReceiveArrivalPatterns, WakingThenCloseThenReset) {
  checkPatterns(Arrival::kWakeQueued, Ending::kCloseThenReset);
}

// The error a batch was handed stays the connection's: the reads that
// follow the batch, of any kind, say what plain receives would have said.
// Four blocks and a little more queued, then a reset (with or without a
// close before it); one batch of four blocks, then the rest by readSome or
// line by line (the bytes hold no line end, so the rest is one line).
TEST_F(ReceiveArrivalPatterns, ReadsAfterABatchKeepItsError) {
  if (underWine()) {
    GTEST_SKIP() << "Wine (8.0) takes a reset that arrives before the queued "
                    "bytes are read for the end, where Windows reports "
                    "WSAECONNRESET";
  }
  constexpr std::size_t kBlock = 1024;
  const std::string body(4 * kBlock + 100, 'a');
  const std::string reset =
      "Unable to receive from socket: " + os::errorText(kResetCode);
  struct Case {
    const char* name;
    bool lines;
    Ending ending;
    std::string expected;
  };
  const Case cases[] = {
      {"readSome after RST", false, Ending::kReset, reset},
      {"readSome after FIN then RST", false, Ending::kCloseThenReset,
       "the end"},
      {"readLine after RST", true, Ending::kReset, reset},
      {"readLine after FIN then RST", true, Ending::kCloseThenReset, "the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto batchThenReads = [&](WatchedSocket& client, std::size_t block) {
      SocketStream stream(client, 0);
      std::string buffer(4 * block, '\0');
      auto* const dest = reinterpret_cast<std::uint8_t*>(buffer.data());
      Outcome out;
      try {
        out.bytes.append(buffer, 0, stream.readBlocks(dest, block, 4));
        while (!stream.atEnd()) {
          if (c.lines) {
            Stream::Scratch scratch;
            out.bytes.append(stream.readLine(scratch, kMostHeaderBytes));
          } else {
            out.bytes.append(buffer, 0, stream.readSome(dest, buffer.size()));
          }
        }
        out.ending = "the end";
      } catch (const ReadException& failure) {
        out.ending = failure.message();
      }
      return out;
    };
    long batches = 0;
    const Outcome got =
        playTo(Pattern{kBlock, body.size(), Arrival::kQueued, c.ending}, body,
               batchThenReads, &batches);
    EXPECT_EQ(c.expected, got.ending);
    // A line cut by a failure is not handed out.
    if (!c.lines || got.ending == "the end") {
      EXPECT_TRUE(got.bytes == body) << "took " << got.bytes.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace brindlefetch
