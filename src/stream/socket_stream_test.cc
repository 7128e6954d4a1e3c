// Tests of SocketStream over a real loopback connection: the line splitting
// as it happens on the wire, the byte and block reads that follow the header,
// the end test, the failures of a cut connection, and the request going out
// whole.
#include "stream/socket_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/tcp_socket.h"
#include "runtime/failure.h"
#include "script_server.h"
#include "test_util.h"

namespace brindlefetch {
namespace {

// The bound of a line iteration that is not about the bound.
constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();

using namespace std::string_literals;
using std::chrono::milliseconds;
using test::Action;
using test::failureOf;
using test::Script;
using test::ScriptedConnection;
using test::shown;

// `wire` as the server sends it: in one piece, or one byte per send with a
// short pause after each, so that every byte arrives on its own.
Script sendThenClose(const std::string& wire, bool trickle) {
  Script script;
  if (!trickle) {
    script.push_back(Action::send(wire));
  } else {
    for (const char c : wire) {
      script.push_back(Action::send(std::string(1, c)));
      script.push_back(Action::pause(milliseconds(2)));
    }
  }
  script.push_back(Action::close());
  return script;
}

// Printable bytes, none of them a line end or 0xFF, `length` of them.
std::string longLine(std::size_t length) {
  std::string line;
  for (std::size_t i = 0; i < length; ++i) {
    line += static_cast<char>('!' + i % 90);
  }
  return line;
}

// A server on 127.0.0.1 running one script, and a stream connected to it.
class SocketStreamTest : public testing::Test {
 protected:
  SocketStream& connect(Script script) {
    finish();
    connection_ = std::make_unique<ScriptedConnection>(std::move(script));
    return connection_->stream();
  }

  void TearDown() override { finish(); }

  // Closes the client, then lets the server finish its script and checks
  // that nothing unexpected happened on its side.
  void finish() {
    if (connection_) {
      connection_->closeClient();
      EXPECT_TRUE(connection_->server().waitUntilDone());
      for (const std::string& problem : connection_->server().problems()) {
        ADD_FAILURE() << "server: " << problem;
      }
      connection_.reset();
    }
  }

  // Every byte left in the stream, read in blocks until its end.
  std::string rest() {
    SocketStream& stream = connection_->stream();
    std::string bytes;
    std::uint8_t block[64];
    while (!stream.atEnd()) {
      const std::size_t n = stream.readInto(block);
      bytes.append(reinterpret_cast<const char*>(block), n);
    }
    return bytes;
  }

  std::unique_ptr<ScriptedConnection> connection_;
};

using SocketStreamLines = SocketStreamTest;

// The lines a header reader sees, stopping at the first empty line as the
// header reader does, and the bytes the stream still holds after that. The
// server closes after the bytes of each row.
TEST_F(SocketStreamLines, SplittingOnTheWire) {
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> lines;
    std::string rest;
  };
  const std::string l128 = longLine(128);
  const std::string l129 = longLine(129);
  const std::string l255 = longLine(255);
  const std::string l256 = longLine(256);
  const std::string l257 = longLine(257);
  const std::string l300 = longLine(300);
  const Case cases[] = {
      // The empty line ends at its CR: its LF is still unread.
      {"crlf", "a\r\nb\r\n\r\nBODY", {"a", "b", ""}, "\nBODY"},
      {"bare lf", "a\nb\n\nBODY", {"a", "b", ""}, "BODY"},
      {"lone cr ends a line", "a\rb\r\n\r\nBODY", {"a", "b", ""}, "\nBODY"},
      // CR CR: the second CR is not the LF the first one may skip.
      {"cr cr lf", "a\r\r\nb\r\n", {"a", ""}, "\nb\r\n"},
      {"lf cr lf", "a\n\r\nb\r\n", {"a", ""}, "\nb\r\n"},
      {"0xff ends a line and is dropped",
       "a\xff"
       "b\r\n\r\nBODY",
       {"a", "b", ""},
       "\nBODY"},
      {"control bytes are line bytes",
       "a\0\x01\tb \x7f\r\n\r\n"s,
       {"a\0\x01\tb \x7f"s, ""},
       "\n"},
      {"line of 128", l128 + "\r\n\r\nBODY", {l128, ""}, "\nBODY"},
      {"line of 129", l129 + "\r\n\r\nBODY", {l129, ""}, "\nBODY"},
      // The end of a line is looked for 256 bytes at a time.
      {"line of 255", l255 + "\r\n\r\nBODY", {l255, ""}, "\nBODY"},
      {"line of 256", l256 + "\n\nBODY", {l256, ""}, "BODY"},
      {"line of 257", l257 + "\xff\r\nBODY", {l257, ""}, "\nBODY"},
      {"line of 300",
       l300 + "\n" + l129 + "\n\nBODY",
       {l300, l129, ""},
       "BODY"},
      // At the end the line in progress is delivered and the iteration stops.
      {"ends in a line", "a\r\nbc", {"a", "bc"}, ""},
      {"ends after cr lf", "a\r\n", {"a", ""}, ""},
      {"ends after lone cr", "a\r", {"a", ""}, ""},
      {"ends at once", "", {""}, ""},
  };
  for (const bool trickle : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (trickle ? ", one byte per send" : ""));
      SocketStream& stream = connect(sendThenClose(c.wire, trickle));
      std::vector<std::string> lines;
      const int result = stream.forEachLine(
          [&](std::string_view line) {
            lines.emplace_back(line);
            return line.empty() ? 1 : 0;
          },
          kNoBound);
      EXPECT_EQ(c.lines, lines);
      // Stopped by the handler at an empty line, or by the end of the stream.
      EXPECT_EQ(c.lines.back().empty() ? 1 : 0, result);
      EXPECT_EQ(shown(c.rest), shown(rest()));
    }
  }
}

// Reading on after the empty line: the iteration can go on past it, and every
// line keeps its bytes.
TEST_F(SocketStreamLines, IterationToTheEnd) {
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"crlf", "a\r\nb\r\n\r\n", {"a", "b", "", ""}},
      {"bare lf", "a\nb\n\n", {"a", "b", "", ""}},
      {"lone cr", "a\rb\r\n", {"a", "b", ""}},
      {"cr cr lf", "a\r\r\nb\r\n", {"a", "", "b", ""}},
      {"lf cr lf", "a\n\r\nb\r\n", {"a", "", "b", ""}},
      {"0xff",
       "a\xff"
       "b\r\n",
       {"a", "b", ""}},
      {"ends in a line", "a", {"a"}},
      {"ends at once", "", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketStream& stream = connect(sendThenClose(c.wire, false));
    std::vector<std::string> lines;
    EXPECT_EQ(0, stream.forEachLine(
                     [&](std::string_view line) {
                       lines.emplace_back(line);
                       return 0;
                     },
                     kNoBound));
    EXPECT_EQ(c.lines, lines);
    EXPECT_TRUE(stream.atEnd());
  }
}

// Mixed line ends cut at every place on the wire: the server sends the
// first bytes, waits until the client has taken them all, then sends the
// rest, so the cut is where one receive ends and the next begins. An LF is
// skipped only as the first byte after the CR that ended the line before,
// never at the start of a later receive of the same line.
TEST_F(SocketStreamLines, MixedEndsCutAtEveryByte) {
  const std::string wire = "a\rb\nc\r\nd\r\re\n\nf";
  const std::vector<std::string> lines = {"a", "b", "c", "d", "", "e", "", "f"};
  for (std::size_t cut = 1; cut < wire.size(); ++cut) {
    SCOPED_TRACE(shown(wire.substr(0, cut)) + " | " + shown(wire.substr(cut)));
    SocketStream& stream =
        connect({Action::send(wire.substr(0, cut)), Action::waitUntilTaken(),
                 Action::send(wire.substr(cut)), Action::close()});
    std::vector<std::string> got;
    EXPECT_EQ(0, stream.forEachLine(
                     [&](std::string_view line) {
                       got.emplace_back(line);
                       return 0;
                     },
                     kNoBound));
    EXPECT_EQ(lines, got);
  }
}

constexpr char kTooBig[] =
    "brindlefetch.stream.StreamException: Stream too big";

// A line of more bytes than readLine's bound raises "Stream too big" as soon
// as they have arrived, before any of them is taken: the bytes looked at are
// still the connection's. Bounds inside the scratch, at its size and past
// it; lines one byte short of the bound, at it and one past, arriving whole
// or with their first `most` bytes taken before the rest comes.
TEST_F(SocketStreamLines, LineBoundRaisesBeforeTakingTooMany) {
  for (const std::size_t most : {5u, 128u, 200u}) {
    for (const std::size_t length : {most - 1, most, most + 1}) {
      for (const bool cut : {false, true}) {
        SCOPED_TRACE("bound " + std::to_string(most) + ", line of " +
                     std::to_string(length) +
                     (cut ? ", cut at the bound" : ""));
        const std::string line = longLine(length);
        const std::string wire = line + "\r\nnext";
        const std::size_t firstPiece = cut ? std::min(most, length) : 0;
        SocketStream& stream = connect(
            firstPiece == 0 ? Script{Action::send(wire), Action::close()}
                            : Script{Action::send(wire.substr(0, firstPiece)),
                                     Action::waitUntilTaken(),
                                     Action::send(wire.substr(firstPiece)),
                                     Action::close()});
        Stream::Scratch scratch;
        if (length <= most) {
          EXPECT_EQ(line, stream.readLine(scratch, most));
          EXPECT_EQ("next", std::string(stream.readLine(scratch, most)));
          continue;
        }
        EXPECT_EQ(kTooBig, failureOf<Throwable>(
                               [&] { stream.readLine(scratch, most); }));
        EXPECT_EQ(shown(wire.substr(firstPiece)), shown(rest()));
      }
    }
  }
}

// forEachLine counts each line as the header text keeps it, with CR LF
// whatever its ending on the wire, against its bound: a header that fits
// exactly is read whole; one byte less of room raises "Stream too big" at
// the line that would pass it, before the handler sees that line.
TEST_F(SocketStreamLines, LinesCountAgainstTheBound) {
  struct Case {
    const char* name;
    std::string wire;
    std::uint64_t most;
    std::vector<std::string> lines;
    bool tooBig;
  };
  std::string endless;
  for (int i = 0; i < 1000; ++i) endless += "x\r\n";
  const Case cases[] = {
      {"cr lf, at the bound", "a\r\nbb\r\n\r\nBODY", 9, {"a", "bb", ""}, false},
      {"cr lf, no room for the empty line's cr lf",
       "a\r\nbb\r\n\r\nBODY",
       8,
       {"a", "bb"},
       true},
      {"cr lf, a line one byte past its room",
       "a\r\nbb\r\n\r\nBODY",
       6,
       {"a"},
       true},
      {"bare lf counts as cr lf", "a\nbb\n\nBODY", 9, {"a", "bb", ""}, false},
      {"bare lf, one byte short", "a\nbb\n\nBODY", 8, {"a", "bb"}, true},
      {"the end's empty line counts too", "a\r\n", 5, {"a", ""}, false},
      {"the end's empty line, one byte short", "a\r\n", 4, {"a"}, true},
      {"no room for a line", "a\r\n\r\n", 1, {}, true},
      {"lines without an empty one", endless, 300,
       std::vector<std::string>(100, "x"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketStream& stream = connect(sendThenClose(c.wire, false));
    std::vector<std::string> lines;
    const std::string failure = failureOf<Throwable>([&] {
      stream.forEachLine(
          [&](std::string_view line) {
            lines.emplace_back(line);
            return line.empty() ? 1 : 0;
          },
          c.most);
    });
    EXPECT_EQ(c.tooBig ? kTooBig : "no failure", failure);
    EXPECT_EQ(c.lines, lines);
  }
}

using SocketStreamRead = SocketStreamTest;

TEST_F(SocketStreamRead, ByteAfterCrLfBlankLineIsTheLf) {
  SocketStream& stream = connect({Action::send("HTTP/1.1 200 OK\r\n\r\n"),
                                  Action::pause(milliseconds(20)),
                                  Action::send("Body"), Action::close()});
  EXPECT_EQ(1, stream.forEachLine(
                   [](std::string_view line) { return line.empty() ? 1 : 0; },
                   kNoBound));
  EXPECT_EQ('\n', stream.readByte());
  std::uint8_t block[16] = {};
  const std::size_t n = stream.readInto(block);
  ASSERT_GE(n, 1u);
  EXPECT_EQ('B', block[0]);
}

TEST_F(SocketStreamRead, ByteAfterPeerClosedFails) {
  SocketStream& stream = connect({Action::send("x"), Action::close()});
  EXPECT_EQ('x', stream.readByte());
  EXPECT_EQ("brindlefetch.stream.ReadException: not enough data in stream",
            failureOf<ReadException>([&] { stream.readByte(); }));
  EXPECT_TRUE(stream.atEnd());
}

TEST_F(SocketStreamRead, AtEndOnlyAfterAReceiveGaveNothing) {
  SocketStream& stream =
      connect({Action::send("a"), Action::pause(milliseconds(20)),
               Action::send("b"), Action::close()});
  EXPECT_FALSE(stream.atEnd());
  std::uint8_t block[8];
  EXPECT_EQ(1u, stream.readInto(std::span(block, 1)));
  EXPECT_EQ('a', block[0]);
  EXPECT_FALSE(stream.atEnd());
  EXPECT_EQ(1u, stream.readInto(block));
  EXPECT_EQ('b', block[0]);
  EXPECT_FALSE(stream.atEnd());
  EXPECT_EQ(0u, stream.readInto(block));
  EXPECT_TRUE(stream.atEnd());
  // The end stays the end.
  EXPECT_EQ(0u, stream.readInto(block));
  EXPECT_TRUE(stream.atEnd());
}

TEST_F(SocketStreamRead, EmptyBufferLeavesTheConnectionAlone) {
  // The server has closed by the time the empty read is made, more often
  // than not: a receive would see the end. The empty read must not make one.
  SocketStream& stream = connect({Action::send("x"), Action::close()});
  std::uint8_t block[4];
  EXPECT_EQ(0u, stream.readInto(std::span(block, 0)));
  EXPECT_FALSE(stream.atEnd());
  EXPECT_EQ(1u, stream.readInto(block));
  EXPECT_EQ('x', block[0]);
  EXPECT_EQ(0u, stream.readInto(std::span(block, 0)));
  EXPECT_FALSE(stream.atEnd());
  EXPECT_EQ(0u, stream.readInto(block));
  EXPECT_TRUE(stream.atEnd());
  EXPECT_EQ(0u, stream.readInto(std::span(block, 0)));
  EXPECT_TRUE(stream.atEnd());
}

using SocketStreamReset = SocketStreamTest;

// A connection cut by a reset is a failure wherever the reading stands,
// never an end that looks like a complete transfer.
TEST_F(SocketStreamReset, RaisesInEachPhase) {
  const std::string kReset =
      "brindlefetch.stream.ReadException: Unable to receive from socket: "
      "Connection reset by peer";
  struct Case {
    const char* name;
    std::string sent;
    bool bodyPhase;
    std::vector<std::string> lines;
    std::string body;
  };
  const Case cases[] = {
      {"before any byte", "", false, {}, ""},
      {"inside a header line",
       "HTTP/1.1 200 OK\r\nServ",
       false,
       {"HTTP/1.1 200 OK"},
       ""},
      {"after a header line",
       "HTTP/1.1 200 OK\r\n",
       false,
       {"HTTP/1.1 200 OK"},
       ""},
      {"body under way",
       "HTTP/1.1 200 OK\r\n\r\nsome body",
       true,
       {"HTTP/1.1 200 OK", ""},
       "some body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketStream& stream = connect({Action::send(c.sent), Action::reset()});
    std::vector<std::string> lines;
    auto header = [&] {
      return stream.forEachLine(
          [&](std::string_view line) {
            lines.emplace_back(line);
            return line.empty() ? 1 : 0;
          },
          kNoBound);
    };
    if (!c.bodyPhase) {
      EXPECT_EQ(kReset, failureOf<ReadException>(header));
      EXPECT_EQ(c.lines, lines);
      EXPECT_FALSE(stream.atEnd());
      continue;
    }
    EXPECT_EQ(1, header());
    EXPECT_EQ(c.lines, lines);
    EXPECT_EQ('\n', stream.readByte());
    std::string body;
    EXPECT_EQ(kReset, failureOf<ReadException>([&] {
                std::uint8_t block[4];
                while (!stream.atEnd()) {
                  const std::size_t n = stream.readInto(block);
                  body.append(reinterpret_cast<const char*>(block), n);
                }
              }));
    EXPECT_EQ(c.body, body);
    EXPECT_FALSE(stream.atEnd());
  }
}

TEST_F(SocketStreamReset, ByteReadRaisesTheResetNotTheEnd) {
  SocketStream& stream = connect({Action::reset()});
  EXPECT_EQ(
      "brindlefetch.stream.ReadException: Unable to receive from socket: "
      "Connection reset by peer",
      failureOf<ReadException>([&] { stream.readByte(); }));
}

using SocketStreamWrite = SocketStreamTest;

TEST_F(SocketStreamWrite, RequestArrivesWhole) {
  // Far more than one send of a socket buffer takes at once.
  const std::string request =
      "GET /" + longLine(600000) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  SocketStream& stream = connect({Action::readRequest(), Action::close()});
  stream.writeFully(reinterpret_cast<const std::uint8_t*>(request.data()),
                    request.size());
  stream.flush();
  const std::string got = connection_->server().request();
  EXPECT_EQ(request.size(), got.size());
  EXPECT_TRUE(request == got);
}

TEST_F(SocketStreamWrite, NothingToSendSendsNothing) {
  SocketStream& stream = connect({Action::readRequest(), Action::close()});
  const std::uint8_t none[1] = {'x'};
  EXPECT_EQ(0u, stream.writeSome(none, 0));
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  EXPECT_EQ(
      request.size(),
      stream.writeSome(reinterpret_cast<const std::uint8_t*>(request.data()),
                       request.size()));
  EXPECT_EQ(request, connection_->server().request());
}

using SocketStreamShape = SocketStreamTest;

TEST_F(SocketStreamShape, CannotSeek) {
  SocketStream& stream = connect({Action::close()});
  for (const SeekFrom from :
       {SeekFrom::kStart, SeekFrom::kCurrent, SeekFrom::kEnd}) {
    EXPECT_EQ("brindlefetch.stream.SeekException: Cannot seek a socket.",
              failureOf<SeekException>([&] { stream.seek(0, from); }));
  }
}

TEST_F(SocketStreamShape, FlagsAndClose) {
  SocketStream& stream = connect({Action::close()});
  EXPECT_TRUE(stream.readable());
  EXPECT_TRUE(stream.writable());
  EXPECT_FALSE(stream.seekable());
  EXPECT_TRUE(stream.isOpen());
  EXPECT_FALSE(stream.atEnd());
  // Closing the stream closes the connection: the server, which reads until
  // the client has gone, ends its script.
  stream.close();
  EXPECT_EQ(os::kInvalidSocket, connection_->socket().handle());
  EXPECT_TRUE(connection_->server().waitUntilDone());
  // The driver closes the socket once more; that does nothing.
  connection_->socket().close();
  EXPECT_EQ(os::kInvalidSocket, connection_->socket().handle());
}

}  // namespace
}  // namespace brindlefetch
