#include "runtime/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/failure.h"
#include "test_util.h"

namespace brindlefetch {
namespace {

using namespace std::string_view_literals;
using test::OutputKind;
using test::outputKindName;
using test::OutputTarget;
using test::readFile;
using test::shown;
using test::TempDirTest;
using test::withCrBeforeLf;

constexpr std::size_t kBuffer = 16384;

// A body of every kind of byte: runs of text, CR LF, LF alone, CR alone,
// byte 26, NUL and bytes from 128 up.
std::string mixedBody(std::size_t size) {
  std::string body;
  body.reserve(size);
  std::uint32_t state = 12345;
  while (body.size() < size) {
    state = state * 1103515245u + 12345u;
    switch ((state >> 16) % 8) {
      case 0:
        body += "\r\n";
        break;
      case 1:
        body += '\n';
        break;
      case 2:
        body += '\r';
        break;
      case 3:
        body += '\x1a';
        break;
      case 4:
        body += static_cast<char>(128 + (state >> 8) % 128);
        break;
      case 5:
        body += '\0';
        break;
      default:
        body.append((state >> 4) % 40, 'a' + (state >> 12) % 26);
    }
  }
  body.resize(size);
  return body;
}

// Each test gets a fresh directory, removed with its contents afterwards.
using TextStreamTest = TempDirTest;

TEST_F(TextStreamTest, LineFeedsGoOutAsCrLf) {
  struct Case {
    std::string_view data;
    std::string_view expected;
  };
  const Case cases[] = {
      {"a\nb", "a\r\nb"},
      {"\n", "\r\n"},
      {"\n\n", "\r\n\r\n"},
      // CR LF in the data gains a second CR; a CR alone is left as it is.
      {"\r\n", "\r\r\n"},
      {"\r", "\r"},
      {"a\rb\r", "a\rb\r"},
      {"line\r\nnext\nlast\r", "line\r\r\nnext\r\nlast\r"},
      // Byte 26 ends nothing, and nothing is converted to a code page.
      {"\x1a"
       "after",
       "\x1a"
       "after"},
      {"\x80\xc3\xa9\xfe\xff\n", "\x80\xc3\xa9\xfe\xff\r\n"},
      {"\0\n\0"sv, "\0\r\n\0"sv},
  };
  for (const OutputKind kind :
       {OutputKind::kFile, OutputKind::kPipe, OutputKind::kTerminal}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << outputKindName(kind) << ": "
                                      << testing::PrintToString(c.data));
      OutputTarget target(kind, dir_);
      ASSERT_TRUE(target.ok());
      TextStream stream(target.fd());
      stream.writeText({c.data});
      stream.flush();
      EXPECT_EQ(c.expected, target.finish());
      EXPECT_EQ(0, stream.firstError());
    }
  }
}

TEST_F(TextStreamTest, WriteOperationsEndLinesWithCrLf) {
  OutputTarget target(OutputKind::kFile, dir_);
  ASSERT_TRUE(target.ok());
  TextStream stream(target.fd());
  stream.writeFormattedLine("@retry %s / %s",
                            {std::uint32_t{1}, std::uint32_t{3}});
  stream.writeLine({"HTTP/1.1 200 OK"});
  stream.writeLine({"a", 'b', std::int32_t{-1}});
  stream.writeText({"\r\n"});
  stream.writeLine({});
  stream.flush();
  EXPECT_EQ(
      "@retry 1 / 3\r\n"
      "HTTP/1.1 200 OK\r\n"
      "ab-1\r\n"
      "\r\r\n"
      "\r\n",
      target.finish());
}

// When each operation's bytes reach the system, seen against marks the test
// writes past the stream: fully buffered on a file or a pipe (only writeLine
// and flush hand over), line-buffered on a character device (the final LF
// of writeFormattedLine hands over too; a LF inside a text does not).
TEST_F(TextStreamTest, BufferingByKindOfOutput) {
  enum Op { kFormattedLine, kLine, kText, kMark, kFlush };
  struct Step {
    Op op;
    std::string_view text;
  };
  struct Case {
    std::vector<Step> steps;
    std::string_view fullyBuffered;
    std::string_view lineBuffered;
  };
  const Case cases[] = {
      {{{kFormattedLine, "a"},
        {kMark, "1"},
        {kLine, "b"},
        {kMark, "2"},
        {kText, "c"},
        {kMark, "3"},
        {kFlush, ""}},
       "1a\r\nb\r\n23c",
       "a\r\n1b\r\n23c"},
      {{{kText, "x\ny"},
        {kMark, "1"},
        {kFormattedLine, "z"},
        {kMark, "2"},
        {kFlush, ""}},
       "12x\r\nyz\r\n",
       "1x\r\nyz\r\n2"},
      {{{kFormattedLine, "a"},
        {kFormattedLine, "b"},
        {kMark, "1"},
        {kFlush, ""},
        {kMark, "2"}},
       "1a\r\nb\r\n2",
       "a\r\nb\r\n12"},
      {{{kText, "\r\n"}, {kMark, "1"}, {kLine, ""}, {kMark, "2"}},
       "1\r\r\n\r\n2",
       "1\r\r\n\r\n2"},
      {{{kText, "body"}, {kMark, "1"}, {kLine, "x"}, {kMark, "2"}},
       "1bodyx\r\n2",
       "1bodyx\r\n2"},
      {{{kText, ""}, {kMark, "1"}, {kFlush, ""}, {kMark, "2"}}, "12", "12"},
  };
  for (const OutputKind kind :
       {OutputKind::kFile, OutputKind::kPipe, OutputKind::kTerminal}) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(testing::Message()
                   << outputKindName(kind) << ", case " << i);
      OutputTarget target(kind, dir_);
      ASSERT_TRUE(target.ok());
      TextStream stream(target.fd());
      for (const Step& step : c.steps) {
        switch (step.op) {
          case kFormattedLine:
            stream.writeFormattedLine("%s", {step.text});
            break;
          case kLine:
            stream.writeLine({step.text});
            break;
          case kText:
            stream.writeText({step.text});
            break;
          case kMark:
            target.mark(step.text);
            break;
          case kFlush:
            stream.flush();
            break;
        }
      }
      const std::string_view expected =
          kind == OutputKind::kTerminal ? c.lineBuffered : c.fullyBuffered;
      EXPECT_EQ(expected, target.finish());
    }
  }
}

TEST_F(TextStreamTest, ModeIsChosenAtTheFirstWrite) {
  struct Case {
    const char* name;
    std::filesystem::path path;
    bool lineBuffered;
  };
  const Case cases[] = {
      {"null device", "/dev/null", true},
      {"regular file", dir_ / "f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd =
        ::open(c.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(c.lineBuffered, os::isCharacterDevice(fd));
    TextStream stream(fd);
    EXPECT_FALSE(stream.lineBuffered());
    stream.writeText({"x"});
    EXPECT_EQ(c.lineBuffered, stream.lineBuffered());
    stream.flush();
    ::close(fd);
  }
  for (const OutputKind kind : {OutputKind::kPipe, OutputKind::kTerminal}) {
    SCOPED_TRACE(outputKindName(kind));
    OutputTarget target(kind, dir_);
    ASSERT_TRUE(target.ok());
    TextStream stream(target.fd());
    EXPECT_FALSE(stream.lineBuffered());
    stream.writeText({"x"});
    EXPECT_EQ(kind == OutputKind::kTerminal, stream.lineBuffered());
  }
}

// A body of several hundred kilobytes written with one writeText: only full
// buffers go out while it is copied, the rest at the flush, and the file is
// one byte longer per LF.
TEST_F(TextStreamTest, LargeBodyThroughFile) {
  const std::string body = mixedBody(300000);
  const std::size_t lineFeeds =
      static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
  ASSERT_GT(lineFeeds, 1000u);
  const std::filesystem::path path = dir_ / "body";
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  TextStream stream(fd);
  stream.writeText({body});
  const std::size_t handedOver = body.size() / kBuffer * kBuffer;
  EXPECT_EQ(withCrBeforeLf(std::string_view(body).substr(0, handedOver)),
            readFile(path));
  stream.flush();
  ::close(fd);
  const std::string written = readFile(path);
  EXPECT_EQ(body.size() + lineFeeds, written.size());
  EXPECT_TRUE(withCrBeforeLf(body) == written);
  EXPECT_EQ(0, stream.firstError());
}

// Every hand-over is one write of at most one buffer of content, seen on a
// socket that keeps the boundaries of each write.
TEST_F(TextStreamTest, LargeBodyInPiecesOfOneBuffer) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds));
  std::vector<std::string> pieces;
  std::thread reader([&] {
    std::string buf(4 * kBuffer, '\0');
    for (;;) {
      const ssize_t n = ::recv(fds[1], buf.data(), buf.size(), 0);
      if (n > 0) {
        pieces.emplace_back(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  });
  const std::string body = mixedBody(300000);
  {
    TextStream stream(fds[0]);
    stream.writeText({body});
    stream.flush();
    EXPECT_EQ(0, stream.firstError());
  }
  ::shutdown(fds[0], SHUT_WR);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);

  std::string all;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "piece " << i);
    const std::size_t content =
        pieces[i].size() - static_cast<std::size_t>(std::count(
                               pieces[i].begin(), pieces[i].end(), '\n'));
    EXPECT_LE(content, kBuffer);
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(kBuffer, content);
    }
    all += pieces[i];
  }
  EXPECT_EQ((body.size() + kBuffer - 1) / kBuffer, pieces.size());
  EXPECT_TRUE(withCrBeforeLf(body) == all);
}

// A full buffer goes out before a character or a string is stored behind it.
TEST_F(TextStreamTest, FullBufferIsHandedOverBeforeMore) {
  const std::filesystem::path path = dir_ / "out";
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  TextStream stream(fd);
  const std::string full(kBuffer, 'a');
  stream.writeText({full});
  stream.writeFormattedLine("%s", {'b'});
  EXPECT_EQ(full, readFile(path));
  stream.writeText({full});
  EXPECT_EQ(full + "b\r\n" + std::string(kBuffer - 2, 'a'), readFile(path));
  stream.flush();
  EXPECT_EQ(full + "b\r\n" + full, readFile(path));
  ::close(fd);
}

// A text written behind bytes already held keeps its place, however much
// is held and however long the text: the system gets the held bytes, then
// the text, and only full buffers before the flush. A text longer than the
// buffer goes out straight from the caller's bytes only when nothing is held.
TEST_F(TextStreamTest, TextBehindHeldBytesKeepsItsPlace) {
  struct Case {
    std::size_t held;
    std::size_t text;
    std::size_t handedOver;  // bytes the system has before the flush
  };
  const Case cases[] = {
      {0, 5, 0},
      {0, kBuffer, 0},
      {0, 3 * kBuffer + 7, 3 * kBuffer},
      {1, 5, 0},
      {1, kBuffer, kBuffer},
      {1, 3 * kBuffer + 7, 3 * kBuffer},
      {kBuffer - 1, 5, kBuffer},
      {kBuffer - 1, kBuffer, kBuffer},
      {kBuffer - 1, 3 * kBuffer + 7, 4 * kBuffer},
      {kBuffer, 5, kBuffer},
      {kBuffer, kBuffer, kBuffer},
      {kBuffer, 3 * kBuffer + 7, 4 * kBuffer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.held << " bytes held, a text of " << c.text);
    // Held bytes that the text never holds, with a LF among them.
    std::string held(c.held, '#');
    if (c.held > 1)
      held[c.held / 2] = '\n';
    const std::string text = mixedBody(c.text);
    const std::string all = held + text;
    const std::filesystem::path path = dir_ / "out";
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    TextStream stream(fd);
    stream.writeText({held});
    stream.writeText({text});
    EXPECT_TRUE(withCrBeforeLf(std::string_view(all).substr(0, c.handedOver)) ==
                readFile(path))
        << shown(readFile(path), 40);
    stream.flush();
    EXPECT_TRUE(withCrBeforeLf(all) == readFile(path))
        << shown(readFile(path), 40);
    ::close(fd);
  }
}

// Descriptors whose writes fail, with the system's text for the failure.
struct FailingOutput {
  const char* name;
  int (*open)();
  int error;
  const char* message;
};

int closedDescriptor() {
  // Opened and closed at once: the number is free, so writes meet EBADF.
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

int fullDevice() {
  return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
}

const FailingOutput kFailingOutputs[] = {
    {"closed descriptor", closedDescriptor, EBADF, "Bad file descriptor"},
    {"/dev/full", fullDevice, ENOSPC, "No space left on device"},
};

TEST_F(TextStreamTest, FailedHandOverInPutStringRaises) {
  for (const FailingOutput& out : kFailingOutputs) {
    SCOPED_TRACE(out.name);
    const int fd = out.open();
    ASSERT_GE(fd, 0);
    TextStream stream(fd);
    EXPECT_EQ(0, stream.firstError());
    // Fits the buffer: nothing is handed over yet.
    stream.putString(std::string(kBuffer, 'x'));
    try {
      stream.putString("y");
      ADD_FAILURE() << "no failure raised";
    } catch (const StdioException& failure) {
      EXPECT_EQ(out.message, failure.message());
      EXPECT_EQ("brindlefetch.runtime.StdioException", failure.qualifiedName());
    }
    EXPECT_EQ(out.error, stream.firstError());
    // The same through writeText of a body larger than the buffer.
    TextStream second(fd);
    EXPECT_THROW(second.writeText({std::string(kBuffer + 1, 'z')}),
                 StdioException);
    EXPECT_EQ(out.error, second.firstError());
    if (out.error != EBADF)
      ::close(fd);
  }
}

TEST_F(TextStreamTest, FailedPutCharAndFlushAreNotReported) {
  for (const FailingOutput& out : kFailingOutputs) {
    SCOPED_TRACE(out.name);
    const int fd = out.open();
    ASSERT_GE(fd, 0);
    {
      TextStream stream(fd);
      stream.writeText({std::string(kBuffer, 'x')});
      EXPECT_NO_THROW(stream.putChar('y'));
      EXPECT_EQ(out.error, stream.firstError());
    }
    {
      TextStream stream(fd);
      EXPECT_NO_THROW(stream.writeLine({"line"}));
      EXPECT_EQ(out.error, stream.firstError());
      EXPECT_NO_THROW(stream.writeFormattedLine("%s", {"more"}));
      EXPECT_NO_THROW(stream.flush());
      EXPECT_EQ(out.error, stream.firstError());
    }
    if (out.error != EBADF)
      ::close(fd);
  }
}

TEST_F(TextStreamTest, EmptyTextWritesNothing) {
  // Any write call on a closed descriptor would leave its error behind.
  const int fd = closedDescriptor();
  TextStream stream(fd);
  stream.writeText({""});
  stream.writeText({});
  stream.writeText({"", ""});
  stream.flush();
  EXPECT_EQ(0, stream.firstError());
}

}  // namespace
}  // namespace brindlefetch
