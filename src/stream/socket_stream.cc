#include "stream/socket_stream.h"

#include <algorithm>
#include <cstring>

#include "os/os.h"
#include "runtime/failure.h"
#include "runtime/pause.h"

namespace brindlefetch {
namespace {

// How much of what has arrived the line reader looks at in one go.
constexpr std::size_t kLookAhead = 64 * 1024;

// Where the line that starts at `from` ends: its CR, LF or 0xFF (the line
// reader's end marker), or `end` when none has arrived yet. The C library's
// memchr looks at many bytes at a time, many times faster than a loop over
// them on a long line; one search per end byte, a window at a time, so that
// a line that ends near where it starts is not searched past that.
const std::uint8_t* lineEnd(const std::uint8_t* from, const std::uint8_t* end) {
  constexpr std::size_t kWindow = 256;
  while (from < end) {
    const std::uint8_t* const windowEnd =
        from + std::min<std::size_t>(kWindow, end - from);
    const std::uint8_t* stop = windowEnd;
    for (const int c : {int{'\r'}, int{'\n'}, Stream::kEndMarker}) {
      if (const void* p = std::memchr(from, c, stop - from))
        stop = static_cast<const std::uint8_t*>(p);
    }
    if (stop < windowEnd)
      return stop;
    from = windowEnd;
  }
  return end;
}

}  // namespace

GatheredBlocks gatherBlocks(std::uint8_t* dest, std::size_t blockSize,
                            std::span<const std::size_t> sizes) {
  GatheredBlocks gathered;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::size_t n = sizes[i];
    if (n == 0) {
      gathered.closed = true;
      break;
    }
    // A short receive left a gap before this block: close it.
    const std::uint8_t* block = dest + i * blockSize;
    if (block != dest + gathered.bytes)
      std::memmove(dest + gathered.bytes, block, n);
    gathered.bytes += n;
  }
  return gathered;
}

SocketStream::SocketStream(TcpSocket& socket, std::int64_t wait)
    : socket_(socket), wait_(wait) {
  readable_ = true;
  writable_ = true;
}

SocketStream::~SocketStream() = default;

template <typename Call>
long SocketStream::receive(Call call) {
  int transientLeft = kTransientRetries;
  for (;;) {
    const long result = call();
    if (result >= 0)
      return result;
    const int code = socket_.lastError();
    switch (os::classify(code)) {
      case os::Failure::kInterrupted:
        continue;
      case os::Failure::kTransient:
        if (transientLeft-- > 0) {
          pauseThread(pausePeriod(wait_));
          continue;
        }
        break;
      case os::Failure::kFatal:
        break;
    }
    endSeen_ = false;
    aheadStart_ = aheadEnd_ = 0;
    throw ReadException("Unable to receive from socket: " +
                        os::errorText(code));
  }
}

std::size_t SocketStream::readSome(std::uint8_t* dest, std::size_t n) {
  if (!readable_)
    throw ReadException("Stream is not readable");
  if (n == 0)
    return 0;
  // The bytes looked at are still the connection's; this receive takes them.
  aheadStart_ = aheadEnd_ = 0;
  const long got = receive([&] { return socket_.receive(dest, n); });
  endSeen_ = got == 0;
  return static_cast<std::size_t>(got);
}

std::size_t SocketStream::batchBlocks(std::size_t blockSize) const {
  if (blockSize == 0)
    return 1;
  return std::clamp<std::size_t>(kBatchBytes / blockSize, 1,
                                 os::kMostBlocksPerCall);
}

std::size_t SocketStream::readBlocks(std::uint8_t* dest, std::size_t blockSize,
                                     std::size_t count) {
  if (!readable_)
    throw ReadException("Stream is not readable");
  if (blockSize == 0 || count == 0)
    return 0;
  aheadStart_ = aheadEnd_ = 0;
  count = std::min(count, os::kMostBlocksPerCall);
  std::size_t sizes[os::kMostBlocksPerCall];
  const long made = receive(
      [&] { return socket_.receiveBlocks(dest, blockSize, count, sizes); });
  const GatheredBlocks got =
      gatherBlocks(dest, blockSize, {sizes, static_cast<std::size_t>(made)});
  endSeen_ = got.closed;
  return got.bytes;
}

std::string_view SocketStream::readLine(Scratch& scratch, std::size_t most) {
  if (!readable_ || !pushedBack_.empty())
    return Stream::readLine(scratch, most);
  if (!ahead_)
    ahead_.reset(new std::uint8_t[kLookAhead]);

  std::size_t length = 0;
  bool inScratch = true;
  const auto append = [&](const std::uint8_t* bytes, std::size_t n) {
    if (inScratch && length + n <= scratch.size()) {
      std::memcpy(scratch.data() + length, bytes, n);
      length += n;
      return;
    }
    if (inScratch) {
      longLine_.clear();
      longLine_.append({scratch.data(), length}, most);
      inScratch = false;
    }
    longLine_.append({reinterpret_cast<const char*>(bytes), n}, most);
    length += n;
  };

  // The previous line ended at a CR: an LF right behind it belongs to it.
  bool skipLf = pendingCr_;
  pendingCr_ = false;
  for (;;) {
    if (aheadStart_ == aheadEnd_) {
      const long got =
          receive([&] { return socket_.peek(ahead_.get(), kLookAhead); });
      aheadStart_ = 0;
      aheadEnd_ = static_cast<std::size_t>(got);
      if (got == 0) {
        endSeen_ = true;  // the line ends with the stream
        break;
      }
    }
    std::uint8_t* const begin = ahead_.get() + aheadStart_;
    const std::uint8_t* const end = ahead_.get() + aheadEnd_;
    const std::uint8_t* from = begin;
    if (skipLf) {
      skipLf = false;
      if (*from == '\n')
        ++from;
    }
    const std::uint8_t* const stop = lineEnd(from, end);
    // The line's bytes that have arrived are too many: nothing of them is
    // taken.
    if (static_cast<std::size_t>(stop - from) > most - length)
      raiseStreamTooBig();
    const std::size_t wanted =
        static_cast<std::size_t>((stop < end ? stop + 1 : end) - begin);
    // Take exactly the bytes looked at, up to and including the terminator;
    // they are received over their own copy.
    const long took = receive([&] { return socket_.receive(begin, wanted); });
    if (took == 0) {
      aheadStart_ = aheadEnd_ = 0;
      endSeen_ = true;
      break;
    }
    endSeen_ = false;
    aheadStart_ += static_cast<std::size_t>(took);
    const std::uint8_t* const taken = begin + took;
    if (from < taken)
      append(from, static_cast<std::size_t>(std::min(stop, taken) - from));
    if (stop < taken) {
      // Reading on to see whether an LF follows would block a live
      // connection: the next line read skips it.
      if (*stop == '\r')
        pendingCr_ = true;
      break;
    }
  }
  if (inScratch)
    return std::string_view(scratch.data(), length);
  return longLine_.view();
}

std::size_t SocketStream::writeSome(const std::uint8_t* src, std::size_t n) {
  if (!writable_)
    throw WriteException("Stream is not writeable");
  if (n == 0)
    return 0;
  for (;;) {
    const long sent = socket_.send(src, n);
    if (sent >= 0)
      return static_cast<std::size_t>(sent);
    if (os::classify(socket_.lastError()) != os::Failure::kInterrupted)
      return 0;
  }
}

std::uint64_t SocketStream::seek(std::int64_t, SeekFrom) {
  throw SeekException("Cannot seek a socket.");
}

void SocketStream::close() {
  aheadStart_ = aheadEnd_ = 0;
  socket_.close();
}

}  // namespace brindlefetch
