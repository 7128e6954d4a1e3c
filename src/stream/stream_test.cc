// Tests of the Stream base: the line reader and line iteration over a stream
// that cannot seek (as a socket) and over one that can, the end test, and the
// exact and one-call reads and writes.
#include "stream/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/failure.h"

namespace brindlefetch {
namespace {

// The bound of a line iteration that is not about the bound.
constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();

// The bytes of a string literal, NULs included.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// A Stream that hands out a fixed byte sequence and then reports its end, as
// a peer that sends and closes. Each readSome asking for bytes stands for
// one receive: it returns at most what is left of the current chunk (the
// chunk sizes are given; past them the rest is one chunk). Cannot seek
// unless made seekable. Writes are collected, at most `perCall` bytes per
// writeSome and `capacity` in all.
class ScriptedStream : public Stream {
 public:
  explicit ScriptedStream(std::string data,
                          std::vector<std::size_t> chunks = {})
      : data_(std::move(data)) {
    std::size_t end = 0;
    for (std::size_t size : chunks) {
      end = std::min(end + size, data_.size());
      chunkEnds_.push_back(end);
    }
    readable_ = true;
    writable_ = true;
  }

  void makeSeekable() { seekable_ = true; }
  // Once the data is used up, every receive fails instead of seeing the end.
  void failAtEnd() { failAtEnd_ = true; }
  void limitWrites(std::size_t perCall, std::size_t capacity) {
    perCall_ = perCall;
    capacity_ = capacity;
  }

  std::size_t readSome(std::uint8_t* dest, std::size_t n) override {
    requested_.push_back(n);
    if (n == 0)
      return 0;  // no receive: the end flag stays as it is
    if (position_ == data_.size()) {
      endSeen_ = !failAtEnd_;
      return 0;
    }
    std::size_t chunkEnd = data_.size();
    for (std::size_t end : chunkEnds_) {
      if (end > position_) {
        chunkEnd = end;
        break;
      }
    }
    const std::size_t count = std::min(n, chunkEnd - position_);
    std::copy_n(data_.data() + position_, count, dest);
    position_ += count;
    endSeen_ = false;
    return count;
  }

  std::size_t writeSome(const std::uint8_t* src, std::size_t n) override {
    ++writeCalls_;
    const std::size_t count =
        std::min({n, perCall_, capacity_ - written_.size()});
    written_.append(reinterpret_cast<const char*>(src), count);
    return count;
  }

  std::uint64_t seek(std::int64_t, SeekFrom) override {
    throw SeekException("not used");
  }

  // The bytes not yet handed out.
  std::string unread() const { return data_.substr(position_); }
  std::size_t consumed() const { return position_; }
  // The n of every readSome call, in order.
  const std::vector<std::size_t>& requested() const { return requested_; }
  const std::string& written() const { return written_; }
  int writeCalls() const { return writeCalls_; }

 protected:
  bool positionAtSize() override { return position_ == data_.size(); }

 private:
  std::string data_;
  std::vector<std::size_t> chunkEnds_;
  std::size_t position_ = 0;
  bool failAtEnd_ = false;
  std::vector<std::size_t> requested_;
  std::string written_;
  std::size_t perCall_ = SIZE_MAX;
  std::size_t capacity_ = SIZE_MAX;
  int writeCalls_ = 0;
};

// Runs forEachLine and keeps a copy of every line. With `stopAtEmpty` the
// handler stops at the first empty line, as the header reader does. A
// runaway iteration is stopped after 1000 lines.
std::vector<std::string> collectLines(Stream& stream, bool stopAtEmpty) {
  std::vector<std::string> lines;
  stream.forEachLine(
      [&](std::string_view line) {
        lines.emplace_back(line);
        if (lines.size() >= 1000)
          return -1;
        return stopAtEmpty && line.empty() ? 1 : 0;
      },
      kNoBound);
  return lines;
}

std::string describe(const std::string& data) {
  std::string out;
  for (unsigned char c : data) {
    if (c == '\r') {
      out += "<CR>";
    } else if (c == '\n') {
      out += "<LF>";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "<" + std::to_string(c) + ">";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Chunkings every line case runs under: one chunk, single bytes, uneven.
const std::vector<std::vector<std::size_t>> kChunkings = {
    {}, std::vector<std::size_t>(64, 1), {2, 3, 1, 5}};

struct LineCase {
  std::string data;
  bool stopAtEmpty;
  std::vector<std::string> lines;
  std::string unread;  // what the line reader left for the block reads
  bool atEnd;
};

TEST(StreamLineSplitting, UnseekableStream) {
  const LineCase cases[] = {
      // CR LF: the final LF stays unread when the handler stops.
      {"a1\r\nb2\r\n\r\nBODY", true, {"a1", "b2", ""}, "\nBODY", false},
      {"a1\nb2\n\nBODY", true, {"a1", "b2", ""}, "BODY", false},
      {"a1\rb2\r\n\r\nBODY", true, {"a1", "b2", ""}, "\nBODY", false},
      {"a1\r\r\nb2\r\n\r\nBODY", true, {"a1", ""}, "\nb2\r\n\r\nBODY", false},
      {"a1\r\r\nb2\r\n", false, {"a1", "", "b2", ""}, "", true},
      {"a1\n\r\nb2\r\n", false, {"a1", "", "b2", ""}, "", true},
      {"a1\xFF"
       "b2\r\n",
       false,
       {"a1", "b2", ""},
       "",
       true},
      // The peer closes mid-line, after CR LF, after LF, after CR, at once.
      {"a1", false, {"a1"}, "", true},
      {"a1\r\n", false, {"a1", ""}, "", true},
      {"a1\n", false, {"a1", ""}, "", true},
      {"a1\r", false, {"a1", ""}, "", true},
      {"", false, {""}, "", true},
      {"", true, {""}, "", true},
      {"a1\r\nb2\r\n\r\n", false, {"a1", "b2", "", ""}, "", true},
      // A 0xFF as the last byte ends a line; the end then ends another.
      {"\xFF", false, {"", ""}, "", true},
      {"\r\n", true, {""}, "\n", false},
      {"\n\n", true, {""}, "\n", false},
  };
  for (const LineCase& c : cases) {
    for (const std::vector<std::size_t>& chunks : kChunkings) {
      SCOPED_TRACE(describe(c.data) + " chunks " +
                   std::to_string(chunks.size()) +
                   (c.stopAtEmpty ? " stop at empty" : ""));
      ScriptedStream stream(c.data, chunks);
      EXPECT_EQ(c.lines, collectLines(stream, c.stopAtEmpty));
      EXPECT_EQ(c.unread, stream.unread());
      EXPECT_EQ(c.atEnd, stream.atEnd());
      // One byte per receive: no byte beyond a line's end is ever taken.
      for (std::size_t n : stream.requested()) EXPECT_EQ(1u, n);
    }
  }
}

TEST(StreamLineSplitting, ControlBytesStayInTheLine) {
  const std::string line = bytes("a\0b\x01\x02\x1b\x7f\x80\xfe\tc\x00");
  ScriptedStream stream(line + "\r\n\r\n");
  const std::vector<std::string> lines = collectLines(stream, true);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(line, lines[0]);
  EXPECT_EQ("", lines[1]);
}

// A line of `length` ordinary bytes, varied so that a misplaced byte shows.
std::string longLine(std::size_t length, int seed) {
  std::string line(length, 'x');
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>((i * 7 + seed) % 256);
    if (c != '\r' && c != '\n' && c != 0xFF)
      line[i] = static_cast<char>(c);
  }
  return line;
}

TEST(StreamLineSplitting, LongLinesDeliveredWhole) {
  for (std::size_t length : {127u, 128u, 129u, 1000u, 100000u}) {
    SCOPED_TRACE(length);
    // A long line, a short one in the reused scratch, then another long one
    // of a different length: no line may keep bytes of the one before.
    const std::string first = longLine(length, 1);
    const std::string second = longLine(length + 3, 2);
    const std::string third = longLine(length - 1, 3);
    ScriptedStream stream(first + "\r\nshort\r\n" + second + "\n" + third +
                          "\r\r\nBODY");
    const std::vector<std::string> lines = collectLines(stream, true);
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(first, lines[0]);
    EXPECT_EQ("short", lines[1]);
    EXPECT_EQ(second, lines[2]);
    EXPECT_EQ(third, lines[3]);
    EXPECT_EQ("", lines[4]);
    EXPECT_EQ("\nBODY", stream.unread());
  }
}

// The storage of a long line goes back when the iteration ends, however it
// ends: a header's long line holds no memory through the body.
TEST(StreamLineSplitting, LongLineStorageGoesBackAfterTheIteration) {
  class Probe : public ScriptedStream {
   public:
    using ScriptedStream::ScriptedStream;
    std::size_t longLineRoom() const { return longLine_.capacity(); }
  };
  const std::string line = longLine(100000, 6);
  for (const bool stopAtEmpty : {true, false}) {
    SCOPED_TRACE(stopAtEmpty ? "stopped by the handler" : "at the end");
    Probe stream(line + "\r\n\r\nBODY");
    std::size_t lines = 0;
    std::size_t roomWhileLong = 0;
    stream.forEachLine(
        [&](std::string_view got) {
          if (lines++ == 0) {
            EXPECT_TRUE(line == got);
            roomWhileLong = stream.longLineRoom();
          }
          return stopAtEmpty && got.empty() ? 1 : 0;
        },
        kNoBound);
    EXPECT_EQ(stopAtEmpty ? 2u : 3u, lines);
    EXPECT_LE(line.size(), roomWhileLong);
    EXPECT_EQ(0u, stream.longLineRoom());
  }
}

TEST(StreamLineSplitting, LongLineCutByTheEnd) {
  const std::string line = longLine(300, 5);
  ScriptedStream stream(line);
  EXPECT_EQ(std::vector<std::string>{line}, collectLines(stream, false));
  EXPECT_TRUE(stream.atEnd());
}

// A seekable stream takes the byte after a CR at once and gives it back
// when it is not LF, so it never leaves an LF pending.
TEST(StreamLineSplitting, SeekableStreamPushesBack) {
  const LineCase cases[] = {
      {"a1\r\n\r\nBODY", true, {"a1", ""}, "BODY", false},
      {"a1\rb2\r\nc3", false, {"a1", "b2", "c3"}, "", true},
      {"a1\r\r\nb2\n", false, {"a1", "", "b2"}, "", true},
      {"a1\n\r\nb2\nc3\r\n", false, {"a1", "", "b2", "c3"}, "", true},
      {"a1\r", false, {"a1"}, "", true},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(describe(c.data));
    ScriptedStream stream(c.data);
    stream.makeSeekable();
    EXPECT_EQ(c.lines, collectLines(stream, c.stopAtEmpty));
    EXPECT_EQ(c.unread, stream.unread());
    EXPECT_EQ(c.atEnd, stream.atEnd());
  }
}

// A line of more bytes than readLine's bound raises "Stream too big" at its
// first byte too many: that byte is taken, nothing after it. Bounds inside
// the scratch, at its size and past it; lines one byte short of the bound,
// at it and one past, on a stream that cannot seek and on one that can.
TEST(StreamLineBound, RaisesAtTheFirstByteTooMany) {
  for (const std::size_t most : {5u, 128u, 200u}) {
    for (const std::size_t length : {most - 1, most, most + 1}) {
      for (const bool seekable : {false, true}) {
        for (const std::vector<std::size_t>& chunks : kChunkings) {
          SCOPED_TRACE("bound " + std::to_string(most) + ", line of " +
                       std::to_string(length) + (seekable ? ", seekable" : "") +
                       ", chunks " + std::to_string(chunks.size()));
          const std::string line = longLine(length, 4);
          ScriptedStream stream(line + "\r\nnext", chunks);
          if (seekable)
            stream.makeSeekable();
          Stream::Scratch scratch;
          if (length <= most) {
            EXPECT_EQ(line, stream.readLine(scratch, most));
            EXPECT_EQ("next", std::string(stream.readLine(scratch, most)));
            continue;
          }
          try {
            stream.readLine(scratch, most);
            ADD_FAILURE() << "nothing raised";
          } catch (const StreamException& e) {
            EXPECT_EQ("Stream too big", e.message());
          }
          EXPECT_EQ(most + 1, stream.consumed());
        }
      }
    }
  }
}

TEST(StreamLineSplitting, BlockReadsSeeTheLfAfterTheLastCr) {
  ScriptedStream stream("HTTP/1.1 200 OK\r\nA: b\r\n\r\nBODY");
  EXPECT_EQ((std::vector<std::string>{"HTTP/1.1 200 OK", "A: b", ""}),
            collectLines(stream, true));
  EXPECT_EQ('\n', stream.readByte());
  std::vector<std::uint8_t> buffer(16);
  ASSERT_EQ(4u, stream.readInto(buffer));
  EXPECT_EQ("BODY", std::string(buffer.begin(), buffer.begin() + 4));
  EXPECT_FALSE(stream.atEnd());
  EXPECT_EQ(0u, stream.readInto(buffer));
  EXPECT_TRUE(stream.atEnd());
}

TEST(StreamLineSplitting, NextLineSkipsTheLfAfterTheLastCr) {
  ScriptedStream stream("a1\r\n\r\nBODY");
  EXPECT_EQ((std::vector<std::string>{"a1", ""}), collectLines(stream, true));
  EXPECT_EQ((std::vector<std::string>{"BODY"}), collectLines(stream, false));
}

TEST(StreamForEachLine, ReturnsTheHandlersValue) {
  struct Case {
    int stopAtLine;  // 1-based; 0: never stop
    int value;
    int returned;
    std::string unread;
  };
  const Case cases[] = {{1, 1, 1, "b2\nc3\n"},
                        {2, 7, 7, "c3\n"},
                        {2, -1, -1, "c3\n"},
                        {0, 0, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopAtLine);
    ScriptedStream stream("a1\nb2\nc3\n");
    int calls = 0;
    const int returned = stream.forEachLine(
        [&](std::string_view) {
          ++calls;
          return calls == c.stopAtLine ? c.value : 0;
        },
        kNoBound);
    EXPECT_EQ(c.returned, returned);
    EXPECT_EQ(c.stopAtLine == 0 ? 4 : c.stopAtLine, calls);
    EXPECT_EQ(c.unread, stream.unread());
  }
}

TEST(StreamForEachLine, NoLineOnceTheEndWasSeen) {
  ScriptedStream stream("ab");
  std::vector<std::uint8_t> buffer(8);
  EXPECT_EQ(2u, stream.readInto(buffer));
  EXPECT_EQ(0u, stream.readInto(buffer));
  ASSERT_TRUE(stream.atEnd());
  int calls = 0;
  EXPECT_EQ(0, stream.forEachLine(
                   [&](std::string_view) {
                     ++calls;
                     return 0;
                   },
                   kNoBound));
  EXPECT_EQ(0, calls);
}

// A failed receive ends the line in progress but is not the end: the
// iteration goes on, one empty line per failed receive, until the handler
// stops it.
TEST(StreamForEachLine, FailedReceivesYieldEmptyLines) {
  ScriptedStream stream("a1\r\n");
  stream.failAtEnd();
  std::vector<std::string> lines;
  EXPECT_EQ(9, stream.forEachLine(
                   [&](std::string_view line) {
                     lines.emplace_back(line);
                     return lines.size() == 4 ? 9 : 0;
                   },
                   kNoBound));
  EXPECT_EQ((std::vector<std::string>{"a1", "", "", ""}), lines);
  EXPECT_FALSE(stream.atEnd());
}

TEST(StreamNextChar, PushedBackCharacters) {
  ScriptedStream stream("xy");
  stream.makeSeekable();
  stream.pushBack(Stream::kEndMarker);  // ignored
  stream.pushBack('1');
  stream.pushBack('2');
  EXPECT_EQ('2', stream.nextChar());
  EXPECT_EQ('1', stream.nextChar());
  EXPECT_EQ('x', stream.nextChar());
  // readByte reads straight from the primitive, past a pushed-back byte.
  stream.pushBack('Z');
  EXPECT_EQ('y', stream.readByte());
  EXPECT_EQ('Z', stream.nextChar());
  EXPECT_EQ(Stream::kEndMarker, stream.nextChar());
  // flush forgets pushed-back characters.
  stream.pushBack('Q');
  stream.flush();
  EXPECT_EQ(Stream::kEndMarker, stream.nextChar());
}

TEST(StreamAtEnd, OnlyAfterAReceiveReturnedNothing) {
  ScriptedStream stream("abcd", {2, 2});
  std::vector<std::uint8_t> buffer(4);
  EXPECT_FALSE(stream.atEnd());
  EXPECT_EQ(2u, stream.readInto(buffer));
  EXPECT_EQ(2u, stream.readInto(buffer));
  EXPECT_FALSE(stream.atEnd());  // every byte read, but no receive said so
  EXPECT_EQ(0u, stream.readInto(buffer));
  EXPECT_TRUE(stream.atEnd());
  // A character given back is still to come.
  stream.pushBack('q');
  EXPECT_FALSE(stream.atEnd());
  EXPECT_EQ('q', stream.nextChar());
  EXPECT_TRUE(stream.atEnd());
}

TEST(StreamReadInto, OneReadSomeOverTheWholeBuffer) {
  ScriptedStream stream("0123456789", {3});
  std::vector<std::uint8_t> buffer(10);
  EXPECT_EQ(3u, stream.readInto(buffer));  // a short read is not repeated
  EXPECT_EQ((std::vector<std::size_t>{10}), stream.requested());
  EXPECT_EQ("012", std::string(buffer.begin(), buffer.begin() + 3));
}

TEST(StreamReadInto, EmptyBufferLeavesTheStreamAlone) {
  ScriptedStream stream("abc");
  std::vector<std::uint8_t> none;
  EXPECT_EQ(0u, stream.readInto(none));
  EXPECT_FALSE(stream.atEnd());
  EXPECT_EQ(0u, stream.consumed());
  for (std::size_t n : stream.requested()) EXPECT_EQ(0u, n);
  // Nor does it clear the end once seen.
  std::vector<std::uint8_t> buffer(8);
  stream.readInto(buffer);
  stream.readInto(buffer);
  ASSERT_TRUE(stream.atEnd());
  EXPECT_EQ(0u, stream.readInto(none));
  EXPECT_TRUE(stream.atEnd());
}

TEST(StreamReadFully, CollectsChunksUntilAllArrived) {
  struct Case {
    std::vector<std::size_t> chunks;
    std::size_t n;
    std::size_t receives;
  };
  const Case cases[] = {{{}, 10, 1},
                        {{3, 3, 4}, 10, 3},
                        {std::vector<std::size_t>(10, 1), 10, 10},
                        {{3, 3, 4}, 5, 2},
                        {{}, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunks.size()) + " chunks, n " +
                 std::to_string(c.n));
    ScriptedStream stream("0123456789", c.chunks);
    std::vector<std::uint8_t> dest(c.n);
    stream.readFully(dest.data(), c.n);
    EXPECT_EQ(std::string("0123456789").substr(0, c.n),
              std::string(dest.begin(), dest.end()));
    EXPECT_EQ(c.receives, stream.requested().size());
    EXPECT_EQ(c.n, stream.consumed());
  }
}

// Runs `read` and returns the message of the ReadException it raises.
template <typename Read>
std::string readFailure(Read read) {
  try {
    read();
  } catch (const ReadException& e) {
    return e.message();
  }
  return "(nothing raised)";
}

TEST(StreamReadFully, RaisesAtTheEnd) {
  ScriptedStream stream("0123456789", {4});
  std::vector<std::uint8_t> dest(11);
  EXPECT_EQ("not enough data in stream",
            readFailure([&] { stream.readFully(dest.data(), 11); }));
  // What arrived before the end is consumed.
  EXPECT_EQ(10u, stream.consumed());
  EXPECT_EQ("0123456789", std::string(dest.begin(), dest.begin() + 10));
  EXPECT_TRUE(stream.atEnd());
}

TEST(StreamReadByte, EveryValueThenTheEnd) {
  std::string all;
  for (int v = 0; v < 256; ++v) all += static_cast<char>(v);
  ScriptedStream stream(all, {1, 7, 100});
  for (int v = 0; v < 256; ++v) ASSERT_EQ(v, stream.readByte()) << v;
  EXPECT_EQ("not enough data in stream",
            readFailure([&] { stream.readByte(); }));
  EXPECT_EQ("not enough data in stream",
            readFailure([&] { stream.readByte(); }));
}

TEST(StreamReadByte, FailedReceiveRaises) {
  ScriptedStream stream("");
  stream.failAtEnd();
  EXPECT_EQ("not enough data in stream",
            readFailure([&] { stream.readByte(); }));
  EXPECT_FALSE(stream.atEnd());
}

TEST(StreamWriteFully, RepeatsShortWrites) {
  struct Case {
    std::size_t n, perCall;
    int calls;
  };
  const Case cases[] = {
      {10, 1, 10}, {10, 3, 4}, {10, 10, 1}, {10, 100, 1}, {0, 1, 0}};
  const std::string data = bytes(
      "\0\r\n\x1a\xff"
      "56789");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " by " + std::to_string(c.perCall));
    ScriptedStream stream("");
    stream.limitWrites(c.perCall, SIZE_MAX);
    stream.writeFully(reinterpret_cast<const std::uint8_t*>(data.data()), c.n);
    EXPECT_EQ(data.substr(0, c.n), stream.written());
    EXPECT_EQ(c.calls, stream.writeCalls());
  }
}

TEST(StreamWriteFully, RaisesWhenNothingMoves) {
  for (std::size_t capacity : {0u, 4u, 9u}) {
    SCOPED_TRACE(capacity);
    ScriptedStream stream("");
    stream.limitWrites(3, capacity);
    const std::string data = "0123456789";
    try {
      stream.writeFully(reinterpret_cast<const std::uint8_t*>(data.data()),
                        data.size());
      ADD_FAILURE() << "nothing raised";
    } catch (const WriteException& e) {
      EXPECT_EQ("unable to write to stream", e.message());
    }
    EXPECT_EQ(data.substr(0, capacity), stream.written());
  }
}

TEST(StreamWriteBytes, OneWriteSomeAndItsCount) {
  ScriptedStream stream("");
  stream.limitWrites(3, SIZE_MAX);
  const std::uint8_t data[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(3u, stream.writeBytes(data));
  EXPECT_EQ(1, stream.writeCalls());
  EXPECT_EQ(bytes("\x01\x02\x03"), stream.written());
}

}  // namespace
}  // namespace brindlefetch
