// The receive rules of SocketStream on their own, without a network: how the
// blocks of one batch of receives are closed up, and how a receive that keeps
// failing is retried or given up. A stand-in socket answers each call as the
// test says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/tcp_socket.h"
#include "runtime/failure.h"
#include "stream/socket_stream.h"

namespace brindlefetch {
namespace {

using namespace std::string_literals;

// --- gatherBlocks ------------------------------------------------------------

TEST(GatherBlocks, ClosesTheGapsOfShortReceives) {
  struct Case {
    const char* name;
    std::size_t blockSize;
    // What each receive of the batch brought, in its own block.
    std::vector<std::string> received;
    std::string gathered;
    bool closed;
  };
  const Case cases[] = {
      {"one full block", 4, {"abcd"}, "abcd", false},
      {"full blocks", 4, {"abcd", "efgh", "ijkl"}, "abcdefghijkl", false},
      {"short block followed by full ones",
       4,
       {"ab", "cdef", "ghij"},
       "abcdefghij",
       false},
      {"short blocks everywhere", 4, {"a", "bc", "d", "efg"}, "abcdefg", false},
      {"full blocks then a short one", 4, {"abcd", "ef"}, "abcdef", false},
      {"closed at once", 4, {""}, "", true},
      {"closed after a short block", 4, {"ab", ""}, "ab", true},
      {"a close in the middle ends the batch",
       4,
       {"abcd", "e", "", "zzzz"},
       "abcde",
       true},
      {"blocks of one byte", 1, {"a", "b", "\xff", "\0"s}, "ab\xff\0"s, false},
      {"line ends are data", 3, {"\r\n", "\n\r\n", "x"}, "\r\n\n\r\nx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each block filled as its receive would fill it; the rest of it holds
    // bytes that must never show.
    std::vector<std::uint8_t> dest(c.blockSize * c.received.size(), '#');
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < c.received.size(); ++i) {
      std::memcpy(dest.data() + i * c.blockSize, c.received[i].data(),
                  c.received[i].size());
      sizes.push_back(c.received[i].size());
    }
    const GatheredBlocks got = gatherBlocks(dest.data(), c.blockSize, sizes);
    EXPECT_EQ(c.gathered.size(), got.bytes);
    EXPECT_EQ(c.gathered,
              std::string(dest.begin(),
                          dest.begin() + static_cast<std::ptrdiff_t>(std::min(
                                             got.bytes, dest.size()))));
    EXPECT_EQ(c.closed, got.closed);
  }
}

// --- retries of a failing receive ------------------------------------------

#ifdef _WIN32
constexpr int kWouldBlock = 10035;   // WSAEWOULDBLOCK
constexpr int kInterrupted = 10004;  // WSAEINTR
constexpr int kReset = 10054;        // WSAECONNRESET
#else
constexpr int kWouldBlock = EAGAIN;
constexpr int kInterrupted = EINTR;
constexpr int kReset = ECONNRESET;
#endif

// A socket whose first `failures` calls fail with `code` (every call when
// `failures` is negative); after that it hands out `data`, a peek leaving the
// bytes where they are, a receive taking them.
class FailingSocket : public TcpSocket {
 public:
  FailingSocket(int failures, int code, std::string data)
      : failuresLeft_(failures), code_(code), data_(std::move(data)) {}

  long send(const std::uint8_t*, std::size_t n) override {
    return static_cast<long>(n);
  }
  long receive(std::uint8_t* data, std::size_t n) override {
    return answer(data, n, true);
  }
  long peek(std::uint8_t* data, std::size_t n) override {
    return answer(data, n, false);
  }
  long receiveBlocks(std::uint8_t* data, std::size_t block, std::size_t,
                     std::size_t* sizes) override {
    const long got = answer(data, block, true);
    if (got < 0)
      return -1;
    sizes[0] = static_cast<std::size_t>(got);
    return 1;
  }
  int lastError() const override { return code_; }

  int calls() const { return calls_; }

 private:
  long answer(std::uint8_t* data, std::size_t n, bool take) {
    ++calls_;
    if (failuresLeft_ != 0) {
      if (failuresLeft_ > 0)
        --failuresLeft_;
      return -1;
    }
    const std::size_t k = std::min(n, data_.size());
    std::memcpy(data, data_.data(), k);
    if (take)
      data_.erase(0, k);
    return static_cast<long>(k);
  }

  int failuresLeft_;
  int code_;
  std::string data_;
  int calls_ = 0;
};

// What each kind of read got from the stream: the bytes, or the failure's
// message.
enum class ReadKind { kSome, kBlocks, kLine };

std::string readOnce(SocketStream& stream, ReadKind kind) {
  try {
    std::uint8_t buffer[64];
    switch (kind) {
      case ReadKind::kSome: {
        const std::size_t n = stream.readSome(buffer, sizeof buffer);
        return std::string(reinterpret_cast<char*>(buffer), n);
      }
      case ReadKind::kBlocks: {
        const std::size_t n = stream.readBlocks(buffer, 16, 4);
        return std::string(reinterpret_cast<char*>(buffer), n);
      }
      case ReadKind::kLine: {
        Stream::Scratch scratch;
        return std::string(stream.readLine(scratch, SIZE_MAX));
      }
    }
  } catch (const ReadException& failure) {
    return "raised: " + failure.message();
  }
  return "";
}

TEST(SocketStreamRetries, TransientFailuresAreBounded) {
  const int bound = SocketStream::kTransientRetries;
  const std::string gaveUp =
#ifdef _WIN32
      "raised: Unable to receive from socket: " + os::errorText(kWouldBlock);
#else
      "raised: Unable to receive from socket: Resource temporarily unavailable";
#endif
  struct Case {
    const char* name;
    int failures;
    int code;
    std::string result;
    int calls;  // of the socket, for a read of bytes or a receive's failure
  };
  const Case cases[] = {
      {"no failure", 0, kWouldBlock, "line", 1},
      {"would block, once", 1, kWouldBlock, "line", 2},
      {"would block up to the bound", bound, kWouldBlock, "line", bound + 1},
      {"would block once past the bound", bound + 1, kWouldBlock, gaveUp,
       bound + 1},
      {"would block for ever", -1, kWouldBlock, gaveUp, bound + 1},
      // A signal is no failure of the connection: no bound.
      {"interrupted past the bound", 3 * bound, kInterrupted, "line",
       3 * bound + 1},
      {"reset", 1, kReset,
       "raised: Unable to receive from socket: " + os::errorText(kReset), 1},
  };
  for (const ReadKind kind : {ReadKind::kSome, ReadKind::kBlocks}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (kind == ReadKind::kSome ? ", readSome" : ", readBlocks"));
      FailingSocket socket(c.failures, c.code, "line");
      SocketStream stream(socket, 0);
      EXPECT_EQ(c.result, readOnce(stream, kind));
      EXPECT_EQ(c.calls, socket.calls());
      EXPECT_FALSE(stream.atEnd());
    }
  }
  // The line reader looks at what has arrived (a peek that may fail as any
  // receive does), then takes the line with a receive of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", readLine");
    FailingSocket socket(c.failures, c.code, "line\n");
    SocketStream stream(socket, 0);
    EXPECT_EQ(c.result, readOnce(stream, ReadKind::kLine));
    const bool read = c.result == "line";
    EXPECT_EQ(read ? c.calls + 1 : c.calls, socket.calls());
  }
}

}  // namespace
}  // namespace brindlefetch
