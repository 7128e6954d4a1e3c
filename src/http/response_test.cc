// Tests of response reading: what onHeaderLine collects and answers, and the
// body loop over a scripted stream and over a real loopback connection. What
// reaches standard output is checked by the whole-program tests.
#include "http/response.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "address_space.h"
#include "net/internet_address.h"
#include "net/tcp_socket.h"
#include "runtime/failure.h"
#include "script_server.h"
#include "stream/memory_stream.h"
#include "stream/socket_stream.h"
#include "test_util.h"

namespace brindlefetch {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using test::Action;
using test::allByteValues;
using test::Script;
using test::ScriptedConnection;

std::string bodyText(const MemoryStream& body) {
  const std::span<const std::uint8_t> bytes = body.contents();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(OnHeaderLine, CollectsLinesWithCrLf) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> lines;
    std::vector<int> results;
    std::string headerText;
  };
  const std::string long300(300, 'h');
  const Case cases[] = {
      {"status, field, empty",
       "",
       {"HTTP/1.1 200 OK", "Server: t", ""},
       {0, 0, 1},
       "HTTP/1.1 200 OK\r\nServer: t\r\n\r\n"},
      {"empty line alone", "", {""}, {1}, "\r\n"},
      {"no empty line yet",
       "",
       {"HTTP/1.1 200 OK"},
       {0},
       "HTTP/1.1 200 OK\r\n"},
      {"bytes kept as they are",
       "",
       {"a\0b"s, " \t x\x7f\xff "},
       {0, 0},
       "a\0b\r\n \t x\x7f\xff \r\n"s},
      {"long line", "", {long300, ""}, {0, 1}, long300 + "\r\n\r\n"},
      {"appends to what is there",
       "A\r\n",
       {"B", ""},
       {0, 1},
       "A\r\nB\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedText headerText;
    headerText.append(c.before, kMostHeaderBytes);
    std::vector<int> results;
    for (const std::string& line : c.lines) {
      results.push_back(onHeaderLine(line, false, &headerText));
    }
    EXPECT_EQ(c.results, results);
    EXPECT_TRUE(c.headerText == headerText.view()) << headerText.view();
  }
}

// A Stream whose receives are scripted: each entry is what one readSome
// hands out (an empty entry is a receive that gave nothing without the
// stream ending); after the last entry the stream is at its end.
class ScriptedReads : public Stream {
 public:
  explicit ScriptedReads(std::vector<std::string> reads)
      : reads_(std::move(reads)) {
    readable_ = true;
  }

  std::size_t readSome(std::uint8_t* dest, std::size_t n) override {
    asked_.push_back(n);
    if (next_ == reads_.size()) {
      endSeen_ = true;
      return 0;
    }
    const std::string& bytes = reads_[next_++];
    EXPECT_LE(bytes.size(), n) << "the script hands out more than was asked";
    std::copy(bytes.begin(), bytes.end(), dest);
    endSeen_ = false;
    return bytes.size();
  }
  std::size_t writeSome(const std::uint8_t*, std::size_t) override { return 0; }
  std::uint64_t seek(std::int64_t, SeekFrom) override { return 0; }

  const std::vector<std::size_t>& asked() const { return asked_; }

 private:
  std::vector<std::string> reads_;
  std::size_t next_ = 0;
  std::vector<std::size_t> asked_;
};

TEST(ReadBody, BlocksUntilTheEnd) {
  constexpr std::size_t kRoom = kFirstRoom;
  constexpr std::size_t kLargest = 4294967295u;
  const std::string fullRoom(kRoom, 'r');
  struct Case {
    const char* name;
    std::size_t buf;
    std::vector<std::string> reads;
    std::string body;
    // The size of each receive; empty: buf for every one.
    std::vector<std::size_t> asked;
  };
  const Case cases[] = {
      {"ends at once", 4, {}, "", {}},
      {"one block", 4, {"abcd"}, "abcd", {}},
      {"short blocks", 4, {"a", "bc", "d"}, "abcd", {}},
      // A receive that gave nothing is not the end: the loop reads on.
      {"empty reads between", 4, {"ab", "", "", "cd"}, "abcd", {}},
      {"buf of one", 1, {"a", "\0"s, "\xff", "\n"}, "a\0\xff\n"s, {}},
      {"buf of the first room", kRoom, {"abc", fullRoom}, "abc" + fullRoom, {}},
      // A large buf asks for what can have arrived: the first room, and
      // twice that after a receive that filled it, never more than buf.
      {"largest buf",
       kLargest,
       {"17 bytes of body."},
       "17 bytes of body.",
       {kRoom, kRoom}},
      {"largest buf, full rooms",
       kLargest,
       {fullRoom, "x", fullRoom + fullRoom, "y"},
       fullRoom + "x" + fullRoom + fullRoom + "y",
       {kRoom, 2 * kRoom, 2 * kRoom, 4 * kRoom, 4 * kRoom}},
      {"buf just above the room",
       kRoom + 1,
       {fullRoom, std::string(kRoom + 1, 's'), "z"},
       fullRoom + std::string(kRoom + 1, 's') + "z",
       {kRoom, kRoom + 1, kRoom + 1, kRoom + 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReads in(c.reads);
    MemoryStream body;
    readBody(in, c.buf, body, 0);
    EXPECT_TRUE(c.body == bodyText(body));
    // One receive per block, each over the whole buffer unless the case says
    // otherwise, the last one seeing the end.
    const std::vector<std::size_t> asked =
        c.asked.empty() ? std::vector<std::size_t>(c.reads.size() + 1, c.buf)
                        : c.asked;
    EXPECT_EQ(asked, in.asked());
    EXPECT_TRUE(in.atEnd());
  }
}

// The body loop over a real connection, the server sending the body in
// pieces with short pauses between them.
class ReadBodyOverSocket : public testing::Test {
 protected:
  // Connects to a server that plays `script`; the server is kept until the
  // test ends.
  SocketStream& connect(Script script) {
    connection_.reset();
    connection_ = std::make_unique<ScriptedConnection>(std::move(script));
    return connection_->stream();
  }

  std::unique_ptr<ScriptedConnection> connection_;
};

TEST_F(ReadBodyOverSocket, AnyBufferSizeGivesTheSameBody) {
  std::string mixed;
  for (int i = 0; i < 40; ++i) {
    mixed += allByteValues();
  }
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"every byte value", allByteValues()},
      {"line ends and 0xff", "\r\n\xff\r\r\n\n\xff\xff"},
      {"ten thousand bytes", mixed},
  };
  for (const std::size_t buf : {1u, 2u, 7u, 1024u, 65536u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", buf " + std::to_string(buf));
      // Three pieces, cut anywhere, with pauses between them.
      const std::size_t third = c.body.size() / 3;
      Script script;
      script.push_back(Action::send(c.body.substr(0, third)));
      script.push_back(Action::pause(milliseconds(2)));
      script.push_back(Action::send(c.body.substr(third, third)));
      script.push_back(Action::pause(milliseconds(2)));
      script.push_back(Action::send(c.body.substr(2 * third)));
      script.push_back(Action::close());
      SocketStream& stream = connect(std::move(script));
      MemoryStream body;
      readBody(stream, buf, body, 500);
      EXPECT_EQ(c.body.size(), body.length());
      EXPECT_TRUE(c.body == bodyText(body));
      EXPECT_TRUE(stream.atEnd());
    }
  }
}

// A connection whose server end the test holds, so that it decides exactly
// when the reset goes out.
class HeldConnection {
 public:
  HeldConnection() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address),
                      &length) != 0) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    // The connection completes in the backlog; accept takes it afterwards.
    client_ = std::make_unique<TcpSocket>(
        InternetAddress("127.0.0.1", ntohs(address.sin_port)));
    server_ = ::accept(listener_, nullptr, nullptr);
  }
  ~HeldConnection() {
    if (server_ >= 0)
      ::close(server_);
    ::close(listener_);
  }

  TcpSocket& client() { return *client_; }
  void send(std::string_view bytes) {
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
              ::send(server_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
  // Orderly close: the client reads what was sent, then the end.
  void finish() {
    ::close(server_);
    server_ = -1;
  }
  // Abortive close: the client's next receive fails with ECONNRESET.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(server_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(server_);
    server_ = -1;
  }

 private:
  int listener_ = -1;
  int server_ = -1;
  std::unique_ptr<TcpSocket> client_;
};

// The largest buf with 256 MiB of address space to spare (ulimit -v): a short
// body is read whole, as with any buf. In a child process; the exit status
// says what went wrong, 0 when nothing did.
int readLargestBufUnderAddressLimit() {
  HeldConnection connection;
  SocketStream stream(connection.client(), 500);
  connection.send("17 bytes of body.");
  connection.finish();
  const std::uint64_t mapped = test::mappedBytes();
  if (mapped == 0 ||
      !test::limitAddressSpace(mapped + (std::uint64_t{256} << 20)))
    return 2;
  MemoryStream body;
  try {
    readBody(stream, 4294967295u, body, 500);
  } catch (const OutOfMemoryError&) {
    return 3;
  }
  return bodyText(body) == "17 bytes of body." ? 0 : 4;
}

TEST(ReadBodyUnderAddressLimit, LargestBufCostsNothingInAdvance) {
  if (const std::string& why = test::whyNoAddressSpaceLimit(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  EXPECT_EXIT(std::_Exit(readLargestBufUnderAddressLimit()),
              testing::ExitedWithCode(0), "");
}

// Passes the block reads on and calls `afterData` once, right after the first
// read that brought bytes.
class WatchedStream : public Stream {
 public:
  WatchedStream(Stream& in, std::function<void()> afterData)
      : in_(in), afterData_(std::move(afterData)) {}
  std::size_t readSome(std::uint8_t* dest, std::size_t n) override {
    return in_.readSome(dest, n);
  }
  std::size_t readBlocks(std::uint8_t* dest, std::size_t blockSize,
                         std::size_t count) override {
    const std::size_t n = in_.readBlocks(dest, blockSize, count);
    if (n > 0 && afterData_) {
      std::exchange(afterData_, nullptr)();
    }
    return n;
  }
  std::size_t batchBlocks(std::size_t blockSize) const override {
    return in_.batchBlocks(blockSize);
  }
  bool atEnd() override { return in_.atEnd(); }
  std::size_t writeSome(const std::uint8_t*, std::size_t) override { return 0; }
  std::uint64_t seek(std::int64_t, SeekFrom) override { return 0; }

 private:
  Stream& in_;
  std::function<void()> afterData_;
};

TEST_F(ReadBodyOverSocket, CutByResetRaises) {
  // The reset goes out only once the client has read what came before it: a
  // reset that overtook the data would have the kernel drop that data.
  for (const std::size_t buf : {4u, 1024u}) {
    SCOPED_TRACE(buf);
    HeldConnection connection;
    SocketStream stream(connection.client(), 500);
    connection.send("part of a body");
    WatchedStream watched(stream, [&] { connection.reset(); });
    MemoryStream body;
    try {
      readBody(watched, buf, body, 500);
      ADD_FAILURE() << "a cut body passed for a whole one";
    } catch (const ReadException& failure) {
      EXPECT_EQ("Unable to receive from socket: Connection reset by peer",
                failure.message());
    }
    // What came before the reset was read; the caller never writes it out.
    EXPECT_EQ("part of a body", bodyText(body));
  }
}

}  // namespace
}  // namespace brindlefetch
