// Tests of MemoryStream: the growth rule, contents, and reading back.
#include "stream/memory_stream.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "address_space.h"
#include "runtime/failure.h"

namespace brindlefetch {
namespace {

// `n` bytes of a pattern that starts at `seed`, so blocks differ.
std::vector<std::uint8_t> block(std::size_t n, int seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) % 256);
  }
  return bytes;
}

std::vector<std::uint8_t> contentsOf(const MemoryStream& stream) {
  const std::span<const std::uint8_t> c = stream.contents();
  return {c.begin(), c.end()};
}

TEST(MemoryStreamGrowth, BlocksOf1024) {
  // The capacity after each block: each growth doubles the size needed.
  const std::uint64_t expected[] = {2048,  2048,  6144,  6144,  6144,
                                    6144,  14336, 14336, 14336, 14336,
                                    14336, 14336, 14336, 14336, 30720};
  MemoryStream stream;
  EXPECT_EQ(0u, stream.capacity());
  std::vector<std::uint8_t> all;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i + 1);
    const std::vector<std::uint8_t> b = block(1024, static_cast<int>(i));
    EXPECT_EQ(1024u, stream.writeSome(b.data(), b.size()));
    all.insert(all.end(), b.begin(), b.end());
    EXPECT_EQ(expected[i], stream.capacity());
    EXPECT_EQ(all.size(), stream.length());
  }
  EXPECT_EQ(all, contentsOf(stream));
}

TEST(MemoryStreamGrowth, WriteSequences) {
  struct Case {
    std::vector<std::size_t> writes;
    std::uint64_t capacity;
  };
  const Case cases[] = {{{}, 0},
                        {{0}, 0},
                        {{1}, 2},
                        {{1, 1}, 2},
                        {{1, 1, 1}, 6},
                        {{1024, 1024, 1}, 4098},
                        {{1024, 0, 1024, 0, 1}, 4098},
                        {{5000}, 10000},
                        {{1, 5000}, 10002}};
  for (const Case& c : cases) {
    std::string trace;
    for (std::size_t n : c.writes) trace += std::to_string(n) + " ";
    SCOPED_TRACE(trace);
    MemoryStream stream;
    std::vector<std::uint8_t> all;
    int seed = 0;
    for (std::size_t n : c.writes) {
      const std::vector<std::uint8_t> b = block(n, ++seed);
      EXPECT_EQ(n, stream.writeSome(b.data(), n));
      all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_EQ(c.capacity, stream.capacity());
    EXPECT_EQ(all, contentsOf(stream));
  }
}

// Sizes no store can hold, among them sums that pass the largest 64-bit
// count (position + n wraps round to a small number that the capacity
// already covers): refused, and the stream is unharmed.
TEST(MemoryStreamGrowth, ImpossibleSizeIsOutOfMemory) {
  struct Case {
    const char* call;
    std::size_t written;  // bytes written first: the position
    std::uint64_t n;
  };
  const Case cases[] = {
      {"reserve", 1, std::uint64_t{1} << 63},
      {"reserve", 1, UINT64_MAX - 1},  // exactly the largest count
      // Past it: 1 + UINT64_MAX is 0, 10 + (UINT64_MAX - 5) is 4.
      {"reserve", 1, UINT64_MAX},
      {"reserve", 10, UINT64_MAX - 5},
      {"prepare", 10, SIZE_MAX},
      {"prepare", 10, SIZE_MAX - 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.n) + " after " +
                 std::to_string(c.written));
    MemoryStream stream;
    const std::vector<std::uint8_t> first = block(c.written, 1);
    stream.writeSome(first.data(), first.size());
    if (std::string_view(c.call) == "reserve") {
      EXPECT_THROW(stream.reserve(c.n), OutOfMemoryError);
    } else {
      EXPECT_THROW(stream.prepare(static_cast<std::size_t>(c.n)),
                   OutOfMemoryError);
    }
    EXPECT_EQ(first, contentsOf(stream));
    EXPECT_EQ(2 * c.written, stream.capacity());
  }
  if constexpr (sizeof(void*) < 8) {
    // A whole 32-bit address space: refused at once, with nothing touched.
    MemoryStream stream;
    EXPECT_THROW(stream.reserve(std::uint64_t{4} << 30), OutOfMemoryError);
    EXPECT_EQ(0u, stream.capacity());
  }
}

// commit takes no more than prepare made room for: a count past the
// capacity would put the end of the data beyond the storage.
TEST(MemoryStreamGrowth, CommitBeyondTheRoomIsARangeError) {
  MemoryStream stream;
  const std::span<std::uint8_t> room = stream.prepare(10);
  ASSERT_EQ(10u, room.size());
  std::fill(room.begin(), room.end(), std::uint8_t{7});
  stream.commit(4);
  EXPECT_EQ(20u, stream.capacity());
  EXPECT_THROW(stream.commit(17), RangeError);
  EXPECT_THROW(stream.commit(SIZE_MAX), RangeError);
  EXPECT_EQ(std::vector<std::uint8_t>(4, 7), contentsOf(stream));
  stream.commit(16);  // exactly the room left
  EXPECT_EQ(20u, stream.length());
}

TEST(MemoryStreamGrowth, LargeBodyGrowsInPlace) {
  // Past the first 64 KiB the store is reserved once and grows where it is:
  // the bytes written before a growth are neither moved nor lost.
  MemoryStream stream;
  std::vector<std::uint8_t> all;
  const std::uint8_t* first = nullptr;
  int seed = 0;
  for (const std::size_t n :
       {std::size_t{1000}, std::size_t{70000}, std::size_t{1} << 20,
        std::size_t{3} << 20, std::size_t{12} << 20, std::size_t{20} << 20}) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> b = block(n, ++seed);
    const std::span<std::uint8_t> room = stream.prepare(n);
    std::copy(b.begin(), b.end(), room.begin());
    stream.commit(n);
    all.insert(all.end(), b.begin(), b.end());
    if (all.size() > 65536) {
      if (first == nullptr)
        first = stream.contents().data();
      EXPECT_EQ(first, stream.contents().data());
    }
    EXPECT_EQ(2 * all.size(), stream.capacity());
  }
  EXPECT_TRUE(all == contentsOf(stream));
}

#ifndef _WIN32
// Appends blocks number `from` to `to` - 1, each block(size, number).
void writeBlocks(MemoryStream& stream, std::size_t size, int from, int to) {
  for (int i = from; i < to; ++i) {
    const std::vector<std::uint8_t> b = block(size, i);
    stream.writeSome(b.data(), b.size());
  }
}

// The stream holds blocks 0 to `blocks` - 1 of writeBlocks and nothing
// else, each where it was written. Compared a block at a time, without a
// copy of the whole: the tests that use it run under a limit.
bool holdsBlocks(const MemoryStream& stream, std::size_t size, int blocks) {
  const std::span<const std::uint8_t> c = stream.contents();
  if (c.size() != static_cast<std::size_t>(blocks) * size)
    return false;
  for (int i = 0; i < blocks; ++i) {
    const auto at = c.begin() + static_cast<std::ptrdiff_t>(i * size);
    if (!std::equal(at, at + static_cast<std::ptrdiff_t>(size),
                    block(size, i).begin()))
      return false;
  }
  return true;
}
#endif

#if !defined(_WIN32)
// Under a limit on the address space (ulimit -v), as a 32-bit process has
// one, the first reservation is smaller and runs out: the store then moves,
// keeping every byte, and refuses with OutOfMemoryError only past the limit.
// In a child process: 315 MiB written under the limit, then a growth past
// it (room for 1 GiB more: 1339 MiB needed). The exit status says what went
// wrong, 0 when nothing did.
int growUnderSmallAddressSpace() {
  // Room for 1000 MiB more than this process already maps: the first
  // reservation is then 512 MiB.
  const std::uint64_t mapped = test::mappedBytes();
  if (mapped == 0 ||
      !test::limitAddressSpace(mapped + (std::uint64_t{1000} << 20)))
    return 2;
  MemoryStream stream;
  // 63 blocks of 5 MiB: the capacity doubles the size needed, from 310 MiB
  // (in the reservation) to 630 MiB (past it, and the old and the new place
  // fit the limit together).
  constexpr std::size_t kBlock = std::size_t{5} << 20;
  constexpr int kBlocks = 63;
  writeBlocks(stream, kBlock, 0, kBlocks);
  const auto intact = [&] { return holdsBlocks(stream, kBlock, kBlocks); };
  if (!intact() || stream.capacity() != std::uint64_t{630} << 20)
    return 3;
  try {
    stream.reserve(std::uint64_t{1} << 30);
    return 4;
  } catch (const OutOfMemoryError&) {
  }
  return intact() ? 0 : 5;
}

TEST(MemoryStreamGrowth, SmallAddressSpaceMovesTheStore) {
  if (const std::string& why = test::whyNoAddressSpaceLimit(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  EXPECT_EXIT(std::_Exit(growUnderSmallAddressSpace()),
              testing::ExitedWithCode(0), "");
}

// Where twice the size needed does not fit the address space but the size
// needed does, the store takes what fits instead of failing: a body as large
// as the space allows is still stored whole. In a child process, with room
// for 800 MiB more than it maps: 100 MiB written from a block of its own (the
// store takes a place of 200 MiB), then room for 300 MiB more (800 MiB
// doubled, 400 MiB needed). That leaves room for the copy where the system
// cannot move pages: the old place is held while the new one is made.
int growPastHalfOfTheAddressSpace() {
  const std::uint64_t mapped = test::mappedBytes();
  if (mapped == 0 ||
      !test::limitAddressSpace(mapped + (std::uint64_t{800} << 20)))
    return 2;
  constexpr std::size_t kWritten = std::size_t{100} << 20;
  MemoryStream stream;
  const std::vector<std::uint8_t> b = block(kWritten, 9);
  stream.writeSome(b.data(), b.size());
  try {
    stream.reserve(std::uint64_t{300} << 20);
  } catch (const OutOfMemoryError&) {
    return 3;
  }
  if (stream.capacity() < (std::uint64_t{400} << 20) ||
      stream.capacity() >= (std::uint64_t{800} << 20))
    return 4;
  const std::span<std::uint8_t> room = stream.prepare(std::size_t{300} << 20);
  std::fill(room.begin(), room.end(), std::uint8_t{7});
  stream.commit(room.size());
  const std::span<const std::uint8_t> c = stream.contents();
  if (!std::equal(b.begin(), b.end(), c.begin()) ||
      c.size() != (std::size_t{400} << 20) || c.back() != 7)
    return 5;
  // Past the space there is nothing to take: the store refuses.
  try {
    stream.reserve(std::uint64_t{600} << 20);
    return 6;
  } catch (const OutOfMemoryError&) {
  }
  return 0;
}

TEST(MemoryStreamGrowth, TakesWhatFitsWhenTwiceDoesNot) {
  if (const std::string& why = test::whyNoAddressSpaceLimit(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  EXPECT_EXIT(std::_Exit(growPastHalfOfTheAddressSpace()),
              testing::ExitedWithCode(0), "");
}
#endif

#ifndef _WIN32
// Under a limit on data (ulimit -d), which Linux checks when reserved pages
// are made writable, room past the limit is refused with OutOfMemoryError
// and the bytes written before stay as they were, while room that fits is
// still granted. In a child process: 8 MiB written in blocks of 1 MiB (a
// capacity of 14 MiB, committed), the limit set 8 MiB above the data the
// process then maps, room for 64 MiB more asked (72 MiB needed), then 8
// blocks more written (16 MiB: the capacity grows by what fits). The exit
// status says what went wrong, 0 when nothing did.
int refuseRoomUnderDataLimit() {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  constexpr int kBlocks = 8;
  MemoryStream stream;
  const auto intact = [&](int blocks) {
    return holdsBlocks(stream, kBlock, blocks);
  };
  writeBlocks(stream, kBlock, 0, kBlocks);
  if (stream.capacity() != 14 * kBlock)
    return 2;
  const std::uint64_t data = test::dataBytes();
  if (data == 0 || !test::limitData(data + 8 * kBlock))
    return 3;
  try {
    stream.reserve(64 * kBlock);
    return 4;
  } catch (const OutOfMemoryError&) {
  }
  if (stream.capacity() != 14 * kBlock || !intact(kBlocks))
    return 5;
  try {
    writeBlocks(stream, kBlock, kBlocks, 2 * kBlocks);
  } catch (const OutOfMemoryError&) {
    return 6;
  }
  return intact(2 * kBlocks) ? 0 : 7;
}
#endif

TEST(MemoryStreamGrowth, DataLimitRefusesRoomPastIt) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows limits a process's committed memory only through "
                  "a job object (JOB_OBJECT_LIMIT_PROCESS_MEMORY), which Wine "
                  "(8.0) takes and does not apply: a commit of 256 MiB under "
                  "a limit of 64 MiB succeeds there";
#else
#ifdef BRINDLEFETCH_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer's own allocations count against the "
                  "limit (it keeps freed blocks in quarantine), and it ends "
                  "the process when one is refused";
#endif
  if (const std::string& why = test::whyNoDataLimit(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  EXPECT_EXIT(std::_Exit(refuseRoomUnderDataLimit()),
              testing::ExitedWithCode(0), "");
#endif
}

TEST(MemoryStreamContents, EmptyAtFirst) {
  MemoryStream stream;
  EXPECT_TRUE(stream.contents().empty());
}

TEST(MemoryStreamContents, ZeroByteWriteAddsNothing) {
  MemoryStream stream;
  const std::uint8_t data[] = {'a', 'b'};
  EXPECT_EQ(0u, stream.writeSome(data, 0));
  EXPECT_TRUE(stream.contents().empty());
  EXPECT_EQ(2u, stream.writeSome(data, 2));
  EXPECT_EQ(0u, stream.writeSome(data, 0));
  EXPECT_EQ((std::vector<std::uint8_t>{'a', 'b'}), contentsOf(stream));
  EXPECT_EQ(2u, stream.length());
}

TEST(MemoryStreamContents, TakenTwiceWithoutCopy) {
  MemoryStream stream;
  const std::vector<std::uint8_t> b = block(3000, 7);
  stream.writeSome(b.data(), b.size());
  const std::span<const std::uint8_t> first = stream.contents();
  const std::span<const std::uint8_t> second = stream.contents();
  EXPECT_EQ(first.data(), second.data());
  EXPECT_EQ(b, std::vector<std::uint8_t>(first.begin(), first.end()));
  EXPECT_EQ(b, std::vector<std::uint8_t>(second.begin(), second.end()));
}

TEST(MemoryStreamContents, EveryByteValue) {
  std::vector<std::uint8_t> all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<std::uint8_t>(v));
  MemoryStream stream;
  // In blocks of 100, as a body loop with a small buffer appends them.
  for (std::size_t at = 0; at < all.size(); at += 100) {
    const std::size_t n = std::min<std::size_t>(100, all.size() - at);
    stream.writeSome(all.data() + at, n);
  }
  EXPECT_EQ(all, contentsOf(stream));
}

TEST(MemoryStreamContents, WritesAtThePosition) {
  MemoryStream stream;
  const std::string text = "abcdef";
  stream.writeSome(reinterpret_cast<const std::uint8_t*>(text.data()), 6);
  stream.seek(1, SeekFrom::kStart);
  stream.writeSome(reinterpret_cast<const std::uint8_t*>("XY"), 2);
  EXPECT_EQ((std::vector<std::uint8_t>{'a', 'X', 'Y', 'd', 'e', 'f'}),
            contentsOf(stream));
  stream.seek(-2, SeekFrom::kEnd);
  stream.writeSome(reinterpret_cast<const std::uint8_t*>("1234"), 4);
  EXPECT_EQ((std::vector<std::uint8_t>{'a', 'X', 'Y', 'd', '1', '2', '3', '4'}),
            contentsOf(stream));
  EXPECT_EQ(8u, stream.length());
}

// The largest body the store takes, and the append that would take it past
// that: refused as it comes, with nothing added, so that a server that never
// stops sending cannot fill the machine. The length is made with prepare and
// commit, which touch no page: the address space this takes costs no memory.
TEST(MemoryStreamContents, LargestContents) {
  if constexpr (SIZE_MAX <= 0xFFFFFFFFu) {
    GTEST_SKIP() << "a 32-bit store runs out of address space long before";
  }
  constexpr std::uint64_t kMost = 0xFFFFFFFF;
  const std::uint8_t byte = 7;
  // How the stream reaches its state: the first commit, then a seek back
  // from the end (0: none); then one more append.
  struct Case {
    const char* name;
    std::uint64_t first;
    std::int64_t back;
    const char* append;  // "write" or "commit", of `more` bytes
    std::uint64_t more;
    bool tooBig;
  };
  const Case cases[] = {
      {"one byte short, then one", kMost - 1, 0, "write", 1, false},
      {"one byte short, then one committed", kMost - 1, 0, "commit", 1, false},
      {"at the limit, then one", kMost, 0, "write", 1, true},
      {"at the limit, then one committed", kMost, 0, "commit", 1, true},
      {"one byte short, then two", kMost - 1, 0, "write", 2, true},
      {"nothing, then one past the limit", 0, 0, "commit", kMost + 1, true},
      {"at the limit, the last byte overwritten", kMost, 1, "write", 1, false},
      {"at the limit, the last byte and one more", kMost, 1, "write", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream;
    stream.prepare(static_cast<std::size_t>(c.first));
    stream.commit(static_cast<std::size_t>(c.first));
    if (c.back != 0)
      stream.seek(-c.back, SeekFrom::kEnd);
    const auto append = [&] {
      if (std::string_view(c.append) == "write") {
        const std::vector<std::uint8_t> bytes(c.more, byte);
        stream.writeSome(bytes.data(), bytes.size());
      } else {
        stream.prepare(static_cast<std::size_t>(c.more));
        stream.commit(static_cast<std::size_t>(c.more));
      }
    };
    if (c.tooBig) {
      try {
        append();
        ADD_FAILURE() << "nothing raised";
      } catch (const StreamException& e) {
        EXPECT_EQ("Stream too big", e.message());
      }
      EXPECT_EQ(c.first, stream.length());
    } else {
      append();
      EXPECT_EQ(c.first + c.more - static_cast<std::uint64_t>(c.back),
                stream.length());
    }
    // Whatever was refused, what the stream holds can still be had.
    EXPECT_EQ(stream.length(), stream.contents().size());
  }
}

TEST(MemoryStreamSeek, StaysInsideTheStream) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
  struct Case {
    SeekFrom from;
    std::int64_t offset;
    std::int64_t expected;  // -1: outside the stream
  };
  // A stream of 10 bytes with its position at 4.
  const Case cases[] = {
      {SeekFrom::kStart, 0, 0},
      {SeekFrom::kStart, 10, 10},
      {SeekFrom::kStart, 11, -1},
      {SeekFrom::kStart, -1, -1},
      {SeekFrom::kStart, kMost, -1},
      {SeekFrom::kStart, kLeast, -1},
      {SeekFrom::kCurrent, 0, 4},
      {SeekFrom::kCurrent, -4, 0},
      {SeekFrom::kCurrent, 6, 10},
      {SeekFrom::kCurrent, -5, -1},
      {SeekFrom::kCurrent, 7, -1},
      {SeekFrom::kCurrent, kMost, -1},
      {SeekFrom::kCurrent, kMost - 3, -1},
      {SeekFrom::kCurrent, kLeast, -1},
      {SeekFrom::kEnd, 0, 10},
      {SeekFrom::kEnd, -10, 0},
      {SeekFrom::kEnd, -11, -1},
      {SeekFrom::kEnd, 1, -1},
      {SeekFrom::kEnd, kMost, -1},
      {SeekFrom::kEnd, kLeast, -1},
      {SeekFrom::kEnd, kLeast + 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.from)) + " " +
                 std::to_string(c.offset));
    MemoryStream stream;
    stream.writeSome(block(10, 1).data(), 10);
    ASSERT_EQ(4u, stream.seek(4, SeekFrom::kStart));
    if (c.expected < 0) {
      try {
        stream.seek(c.offset, c.from);
        ADD_FAILURE() << "nothing raised";
      } catch (const SeekException& e) {
        EXPECT_EQ("Attempt to seek outside of the stream", e.message());
      }
      // The position is where it was.
      std::uint8_t next = 0;
      EXPECT_EQ(1u, stream.readSome(&next, 1));
      EXPECT_EQ(block(10, 1)[4], next);
    } else {
      EXPECT_EQ(static_cast<std::uint64_t>(c.expected),
                stream.seek(c.offset, c.from));
    }
  }
}

TEST(MemoryStreamRead, ReadsBackWhatWasWritten) {
  std::vector<std::uint8_t> all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<std::uint8_t>(v));
  MemoryStream stream;
  EXPECT_TRUE(stream.atEnd());  // the position is at the (zero) size
  stream.writeSome(all.data(), all.size());
  EXPECT_TRUE(stream.atEnd());
  EXPECT_EQ(0u, stream.seek(0, SeekFrom::kStart));
  EXPECT_FALSE(stream.atEnd());

  std::vector<std::uint8_t> back;
  std::uint8_t buffer[100];
  for (std::size_t expected : {100u, 100u, 56u}) {
    SCOPED_TRACE(back.size());
    ASSERT_EQ(expected, stream.readSome(buffer, sizeof buffer));
    back.insert(back.end(), buffer, buffer + expected);
  }
  EXPECT_EQ(all, back);
  EXPECT_TRUE(stream.atEnd());
  EXPECT_EQ(0u, stream.readSome(buffer, sizeof buffer));
}

TEST(MemoryStreamRead, ExactReadsAndLines) {
  MemoryStream stream;
  const std::string text = "one\r\ntwo\nrest";
  stream.writeSome(reinterpret_cast<const std::uint8_t*>(text.data()),
                   text.size());
  stream.seek(0, SeekFrom::kStart);
  std::vector<std::string> lines;
  stream.forEachLine(
      [&](std::string_view line) {
        lines.emplace_back(line);
        return 0;
      },
      MemoryStream::kMaxContents);
  EXPECT_EQ((std::vector<std::string>{"one", "two", "rest"}), lines);

  stream.seek(-4, SeekFrom::kEnd);
  std::uint8_t dest[5] = {};
  try {
    stream.readFully(dest, 5);
    ADD_FAILURE() << "nothing raised";
  } catch (const ReadException& e) {
    EXPECT_EQ("not enough data in stream", e.message());
  }
  EXPECT_EQ('r', dest[0]);
  EXPECT_EQ('t', dest[3]);
}

TEST(MemoryStreamFailures, ClosedStream) {
  MemoryStream stream;
  const std::uint8_t data[] = {1, 2, 3};
  stream.writeSome(data, 3);
  stream.close();
  EXPECT_FALSE(stream.isOpen());
  try {
    stream.writeSome(data, 3);
    ADD_FAILURE() << "nothing raised";
  } catch (const WriteException& e) {
    EXPECT_EQ("Stream is not writeable", e.message());
  }
  std::uint8_t dest[3];
  try {
    stream.readSome(dest, 3);
    ADD_FAILURE() << "nothing raised";
  } catch (const ReadException& e) {
    EXPECT_EQ("Stream is not readable", e.message());
  }
  // Closing clears the flags only; the storage stays with the object.
  EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3}), contentsOf(stream));
}

}  // namespace
}  // namespace brindlefetch
