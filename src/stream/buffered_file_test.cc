// Tests of the output file: File in new-output mode behind the 8192-byte
// write buffer of BufferedStream, and the buffer's write paths over a source
// that takes fewer bytes than it is given.
#include "stream/buffered_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "os/os.h"
#include "runtime/failure.h"
#include "stream/buffered_stream.h"
#include "test_base.h"

namespace brindlefetch {
namespace {

namespace fs = std::filesystem;

// The buffer size every BufferedFile here gets; the rows below turn on it, with 8191 bytes held
// and 8192 going out.
constexpr std::size_t kBufferSize = 8192;

// `n` bytes of a pattern that starts at `seed`; CR, LF, NUL and 0x1A occur.
std::string pattern(std::size_t n, int seed) {
  // Byte i is (i * 13 + seed) mod 256. Since 13 is odd, any 256 bytes in a row take each value
  // once, so a piece that long has all the bytes named above.
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<char>((i * 13 + seed) % 256);
  }
  return bytes;
}

// Views the string without a copy, so the span is good only while `text` lives. A temporary made
// from a literal lasts to the end of the full expression holding the call, which is long enough
// for writeBytes.
std::span<const std::uint8_t> asBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Binary mode keeps CR, LF and 0x1A as they are. A file that cannot be opened reads as empty.
std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using test::failureOf;

// Each test runs in a fresh temporary directory, removed afterwards.
class BufferedFileTest : public test::TempDirTest {
 protected:
  std::string pathOf(const std::string& name) const {
    return (dir_ / name).string();
  }
};

// The file exists, empty, as soon as the constructor returns, before any byte is written.
TEST_F(BufferedFileTest, CreatesAMissingFile) {
  const std::string name = pathOf("out.bin");
  ASSERT_FALSE(fs::exists(name));
  BufferedFile file(name, kModeNewOutput, kBufferSize);
  EXPECT_TRUE(fs::exists(name));
  EXPECT_EQ(0u, fs::file_size(name));
  EXPECT_TRUE(file.isOpen());
  EXPECT_TRUE(file.writable());
  EXPECT_FALSE(file.readable());
}

TEST_F(BufferedFileTest, EmptiesAnExistingFile) {
  const std::string name = pathOf("out.bin");
  std::ofstream(name, std::ios::binary) << pattern(50000, 1);
  ASSERT_EQ(50000u, fs::file_size(name));
  BufferedFile file(name, kModeNewOutput, kBufferSize);
  EXPECT_EQ(0u, fs::file_size(name));
  file.writeBytes(asBytes("new"));
  file.close();
  EXPECT_EQ("new", readWhole(name));
}

// The system layer says whether a close succeeded: a handle that is already
// gone cannot be closed again.
TEST_F(BufferedFileTest, SystemLayerReportsAFailedClose) {
  const os::FileHandle h = os::openNewOutput(pathOf("out.bin"));
  ASSERT_NE(os::kInvalidFile, h);
  EXPECT_TRUE(os::closeFile(h));
  EXPECT_FALSE(os::closeFile(h));
}

// Four ways to fail: a missing parent directory, a name with bytes above 127, a directory in place
// of a file, and an empty name.
TEST_F(BufferedFileTest, CannotOpen) {
  // Names are reported unchanged, whatever their bytes.
  const std::string cases[] = {pathOf("missing/out.bin"),
                               pathOf("f\xC3\xBCr/out.bin"), dir_.string(), ""};
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    // The failure's text is compared whole, so the name must come back byte for byte inside the
    // quotes.
    EXPECT_EQ(
        "brindlefetch.stream.OpenException: Cannot open or create file '" +
            name + "'",
        failureOf<OpenException>(
            [&] { BufferedFile file(name, kModeNewOutput, kBufferSize); }));
  }
}

// What is on disk while writes go through the buffer, and after the flush.
TEST_F(BufferedFileTest, WhatReachesTheDisk) {
  struct Case {
    std::vector<std::size_t> writes;
    std::uintmax_t onDisk;  // before the flush
    std::size_t held;
  };
  // A write that fits the room left is held; one that overflows first fills the buffer and flushes
  // it. Four writes of 5000: the first is held; the second fills 3192, flushes 8192 and holds
  // 1808; the third holds 6808; the fourth fills 1384, flushes to 16384 and holds 3616.
  const Case cases[] = {
      {{0}, 0, 0},
      {{1}, 0, 1},
      {{8191}, 0, 8191},
      {{8192}, 8192, 0},  // meets an empty buffer: straight to the file
      {{8193}, 8193, 0},
      {{20000}, 20000, 0},
      {{8191, 1}, 0, 8192},  // fills the buffer exactly: still held
      {{8191, 2}, 8192, 1},
      {{8191, 1, 1}, 8192, 1},
      {{4096, 4096, 4096}, 8192, 4096},
      {{100, 20000}, 20100, 0},  // fill, flush, the rest straight through
      {{100, 8092, 1}, 8192, 1},
      {{5000, 5000, 5000, 5000}, 16384, 3616},
  };
  int row = 0;
  for (const Case& c : cases) {
    std::string trace;
    for (std::size_t n : c.writes) trace += std::to_string(n) + " ";
    SCOPED_TRACE(trace);
    const std::string name = pathOf("out" + std::to_string(++row));
    BufferedFile file(name, kModeNewOutput, kBufferSize);
    std::string all;
    for (std::size_t n : c.writes) {
      const std::string b = pattern(n, static_cast<int>(all.size()));
      EXPECT_EQ(n, file.writeBytes(asBytes(b)));
      all += b;
    }
    // Read while the file is still open, so it shows only what the buffer has already passed on.
    EXPECT_EQ(c.onDisk, fs::file_size(name));
    EXPECT_EQ(c.held, file.held());
    file.flush();
    EXPECT_EQ(0u, file.held());
    EXPECT_EQ(all, readWhole(name));
  }
}

// After the flush the buffer is empty and the 20000-byte body exceeds it, so the body reaches the
// file inside writeBytes: 100 + 20000 = 20100 bytes on disk with no second flush.
TEST_F(BufferedFileTest, HeaderFlushedThenBodyWrittenDirectly) {
  const std::string name = pathOf("out.bin");
  BufferedFile file(name, kModeNewOutput, kBufferSize);
  const std::string header = pattern(100, 3);
  const std::string body = pattern(20000, 4);
  file.writeBytes(asBytes(header));
  EXPECT_EQ(0u, fs::file_size(name));
  file.flush();
  EXPECT_EQ(100u, fs::file_size(name));
  file.writeBytes(asBytes(body));
  EXPECT_EQ(20100u, fs::file_size(name));
  file.flush();
  file.close();
  EXPECT_EQ(header + body, readWhole(name));
}

TEST_F(BufferedFileTest, BytesUnchanged) {
  std::string all;
  for (int v = 0; v < 256; ++v) all += static_cast<char>(v);
  // NUL, LF, CR, 0x1A and 0xFF are bytes a text-mode layer could change or stop at. The length 5
  // keeps everything after the leading NUL, which would otherwise end the string.
  const std::string tricky = std::string("\0\n\r\x1a\xff", 5);
  struct Case {
    std::string text;
    // 40 x 256 = 10240 bytes, more than the buffer, so the third row bypasses it; the others stay
    // held until close.
    std::size_t repeat;  // 40 copies of 256 bytes go straight to the file
  };
  const Case cases[] = {{tricky, 1}, {all, 1}, {all, 40}};
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size() * c.repeat);
    std::string text;
    for (std::size_t i = 0; i < c.repeat; ++i) text += c.text;
    const std::string name = pathOf("out" + std::to_string(++row));
    BufferedFile file(name, kModeNewOutput, kBufferSize);
    file.writeBytes(asBytes(text));
    file.close();
    EXPECT_EQ(text, readWhole(name));
  }
}

// close must write the held bytes before giving up the file.
TEST_F(BufferedFileTest, CloseWritesWhatIsHeld) {
  const std::string name = pathOf("out.bin");
  BufferedFile file(name, kModeNewOutput, kBufferSize);
  file.writeBytes(asBytes("held bytes"));
  EXPECT_EQ(0u, fs::file_size(name));
  file.close();
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ("held bytes", readWhole(name));
  file.close();  // a second close does nothing
  EXPECT_EQ("held bytes", readWhole(name));
}

// The inner block ends the object's life, so its destructor, with no close, must write the held
// bytes.
TEST_F(BufferedFileTest, DiscardedUnclosedFileWritesWhatIsHeld) {
  const std::string name = pathOf("out.bin");
  {
    BufferedFile file(name, kModeNewOutput, kBufferSize);
    file.writeBytes(asBytes("left behind"));
  }
  EXPECT_EQ("left behind", readWhole(name));
}

TEST_F(BufferedFileTest, OthersMayOpenTheFileMeanwhile) {
  const std::string name = pathOf("out.bin");
  BufferedFile file(name, kModeNewOutput, kBufferSize);
  file.writeBytes(asBytes("first"));
  file.flush();
  std::ifstream reader(name, std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  std::string seen;
  reader >> seen;
  EXPECT_EQ("first", seen);
  // Opening with in as well as out does not truncate, so the flushed "first" survives.
  std::ofstream writer(name, std::ios::binary | std::ios::in);
  EXPECT_TRUE(writer.is_open());
  file.writeBytes(asBytes("second"));
  file.close();
  EXPECT_EQ("firstsecond", readWhole(name));
}

// A file on a full device: every write call fails.
class BufferedFileFullDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFullDevice))
      GTEST_SKIP() << "no " << kFullDevice;
  }
  // Opening this device succeeds, but every write to it fails with a device-full error.
  static constexpr const char* kFullDevice = "/dev/full";
};

TEST_F(BufferedFileFullDeviceTest, WritesFail) {
  struct Case {
    std::size_t n;
    bool raisedByWrite;  // else by the flush
  };
  // Under 8192 bytes the write is held and only the flush reaches the device. 8192 and 20000 go
  // straight through, so the write itself raises.
  const Case cases[] = {{1, false}, {8191, false}, {8192, true}, {20000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    BufferedFile file(kFullDevice, kModeNewOutput, kBufferSize);
    const std::string b = pattern(c.n, 0);
    const std::string fromWrite =
        failureOf<WriteException>([&] { file.writeBytes(asBytes(b)); });
    if (c.raisedByWrite) {
      EXPECT_EQ("brindlefetch.stream.WriteException: Unable to write to stream",
                fromWrite);
    } else {
      EXPECT_EQ("no failure", fromWrite);
      EXPECT_EQ("brindlefetch.stream.WriteException: Unable to write to stream",
                failureOf<WriteException>([&] { file.flush(); }));
    }
  }
}

TEST_F(BufferedFileFullDeviceTest, CloseRaisesForHeldBytes) {
  BufferedFile file(kFullDevice, kModeNewOutput, kBufferSize);
  file.writeBytes(asBytes("header"));
  EXPECT_EQ("brindlefetch.stream.WriteException: Unable to write to stream",
            failureOf<WriteException>([&] { file.close(); }));
}

TEST_F(BufferedFileFullDeviceTest, WriteThatFillsTheBufferRaises) {
  BufferedFile file(kFullDevice, kModeNewOutput, kBufferSize);
  // 8000 bytes are held. The 500 more overflow the 192 left, so the write must flush a full buffer
  // to the device, and that raises.
  file.writeBytes(asBytes(pattern(8000, 0)));
  EXPECT_EQ("brindlefetch.stream.WriteException: Unable to write to stream",
            failureOf<WriteException>(
                [&] { file.writeBytes(asBytes(pattern(500, 0))); }));
}

// A source that takes at most `perCall` bytes per writeSome and `capacity`
// in all, recording each call's n.
class LimitedSink : public Stream {
 public:
  LimitedSink(std::size_t perCall, std::size_t capacity, bool writable)
      : perCall_(perCall), capacity_(capacity) {
    // writable_ belongs to the Stream base, so it is set in the body: a base member cannot appear
    // in this initializer list.
    writable_ = writable;
  }

  std::size_t readSome(std::uint8_t*, std::size_t) override {
    throw ReadException("Stream is not readable");
  }
  std::size_t writeSome(const std::uint8_t* src, std::size_t n) override {
    if (!writable_)
      throw WriteException(
          "brindlefetch.stream.WriteException: Stream is not writeable");
    // The n asked for is recorded before it is cut down, so calls() shows how much was still to
    // write at each try.
    calls_.push_back(n);
    // The least of the request, the per-call limit and the room left; once the room is gone this
    // returns 0.
    const std::size_t count =
        std::min({n, perCall_, capacity_ - taken_.size()});
    taken_.append(reinterpret_cast<const char*>(src), count);
    return count;
  }
  std::uint64_t seek(std::int64_t, SeekFrom) override {
    throw SeekException("not used");
  }

  const std::string& taken() const { return taken_; }
  const std::vector<std::size_t>& calls() const { return calls_; }

 private:
  std::size_t perCall_;
  std::size_t capacity_;
  std::string taken_;
  std::vector<std::size_t> calls_;
};

// A BufferedStream over a LimitedSink.
class BufferedSink : public BufferedStream {
 public:
  BufferedSink(std::size_t bufferSize, std::size_t perCall,
               std::size_t capacity = SIZE_MAX, bool writable = true)
      : BufferedStream(bufferSize) {
    auto sink = std::make_unique<LimitedSink>(perCall, capacity, writable);
    // The raw pointer is taken before ownership moves into attach.
    sink_ = sink.get();
    attach(std::move(sink));
  }
  LimitedSink& sink() { return *sink_; }

 private:
  LimitedSink* sink_;
};

TEST(BufferedStreamWrite, ShortWritesRepeatedUntilAllAreOut) {
  struct Case {
    std::size_t perCall;
    std::vector<std::size_t> writes;  // into a buffer of 16
    std::vector<std::size_t> calls;   // the n of each source call
  };
  // The buffer holds 16. Per call 7, a write of 40: too big to hold, so it goes straight out,
  // retried with the rest: 40, 33, 26, 19, 12, 5. Per call 3, writes of 10 and 10: the second
  // fills the buffer with 6, whose flush asks 16, 13, 10, 7, 4, 1, and 4 bytes stay held.
  const Case cases[] = {
      {SIZE_MAX, {16}, {16}},  // one call for a direct write
      {SIZE_MAX, {100}, {100}},
      {SIZE_MAX, {10, 10}, {16}},  // held 4
      {1, {16}, {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {7, {40}, {40, 33, 26, 19, 12, 5}},
      {16, {40}, {40, 24, 8}},
      {3, {10, 10}, {16, 13, 10, 7, 4, 1}},  // the flush of a full buffer
  };
  for (const Case& c : cases) {
    std::string trace = std::to_string(c.perCall) + ":";
    for (std::size_t n : c.writes) trace += " " + std::to_string(n);
    SCOPED_TRACE(trace);
    BufferedSink stream(16, c.perCall);
    std::string all;
    for (std::size_t n : c.writes) {
      const std::string b = pattern(n, static_cast<int>(all.size()));
      EXPECT_EQ(n, stream.writeBytes(asBytes(b)));
      all += b;
    }
    // Checked before the final flush, so only calls made by writeBytes are listed.
    EXPECT_EQ(c.calls, stream.sink().calls());
    stream.flush();
    EXPECT_EQ(all, stream.sink().taken());
  }
}

// Ten bytes fit the buffer, so nothing reaches the source until flush. The flush then needs three
// tries of at most 4: 10, 6, 2.
TEST(BufferedStreamWrite, FlushRepeatsShortWrites) {
  BufferedSink stream(16, 4);
  const std::string b = pattern(10, 0);
  stream.writeBytes(asBytes(b));
  EXPECT_TRUE(stream.sink().calls().empty());
  stream.flush();
  EXPECT_EQ((std::vector<std::size_t>{10, 6, 2}), stream.sink().calls());
  EXPECT_EQ(b, stream.sink().taken());
}

TEST(BufferedStreamWrite, RaisesWhenTheSourceTakesNothing) {
  struct Case {
    std::size_t capacity;
    std::size_t n;
    bool byFlush;  // else by the write
  };
  // Five bytes per call, `capacity` in all. 100 bytes into room for 20: written straight through,
  // four calls take 20, the fifth takes 0 and the write raises. 5 bytes into room for 3: held, so
  // only the flush meets the source.
  const Case cases[] = {{0, 16, false},   {0, 100, false}, {20, 100, false},
                        {99, 100, false}, {0, 5, true},    {3, 5, true},
                        {16, 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " into room for " +
                 std::to_string(c.capacity));
    BufferedSink stream(16, 5, c.capacity);
    const std::string b = pattern(c.n, 0);
    const std::string fromWrite =
        failureOf<WriteException>([&] { stream.writeBytes(asBytes(b)); });
    const std::string fromFlush =
        failureOf<WriteException>([&] { stream.flush(); });
    EXPECT_EQ(
        c.byFlush
            ? "no failure"
            : "brindlefetch.stream.WriteException: Unable to write to stream",
        fromWrite);
    EXPECT_EQ(
        c.byFlush
            ? "brindlefetch.stream.WriteException: Unable to write to stream"
            : "no failure",
        fromFlush);
    // What the source took is the front of what was written.
    EXPECT_EQ(b.substr(0, c.capacity), stream.sink().taken());
  }
}

TEST(BufferedStreamWrite, SourceNotWritable) {
  // A writable stream would hold this one byte in its empty buffer; here the write raises at once.
  BufferedSink stream(16, SIZE_MAX, SIZE_MAX, false);
  EXPECT_EQ(
      "brindlefetch.stream.WriteException: Stream is not writeable",
      failureOf<WriteException>([&] { stream.writeBytes(asBytes("x")); }));
}

}  // namespace
}  // namespace brindlefetch
