#include "stream/socket_stream.h"

#include <cstring>
#include <vector>

#include "runtime/failure.h"
#include "runtime/os.h"
#include "runtime/pause.h"

namespace brindlefetch {

SocketStream::SocketStream(TcpSocket& socket, std::int64_t wait)
    : socket_(socket), wait_(wait) {
  readable_ = true;
  writable_ = true;
}

long SocketStream::receive(const std::function<long()>& call) {
  int transientLeft = kTransientRetries;
  for (;;) {
    const long result = call();
    if (result >= 0)
      return result;
    const int code = os::lastError();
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
    throw ReadException("Unable to receive from socket: " +
                        os::errorText(code));
  }
}

std::size_t SocketStream::readSome(std::uint8_t* dest, std::size_t n) {
  if (!readable_)
    throw ReadException("Stream is not readable");
  if (n == 0)
    return 0;
  const long got = receive([&] { return socket_.receive(dest, n); });
  endSeen_ = got == 0;
  return static_cast<std::size_t>(got);
}

std::size_t SocketStream::readBlocks(std::uint8_t* dest, std::size_t blockSize,
                                     std::size_t count) {
  if (!readable_)
    throw ReadException("Stream is not readable");
  if (blockSize == 0 || count == 0)
    return 0;
  std::vector<std::size_t> sizes(count);
  const long made = receive([&] {
    return socket_.receiveBlocks(dest, blockSize, count, sizes.data());
  });
  // Each receive filled its own block; a short one leaves a gap to close.
  std::size_t total = 0;
  endSeen_ = false;
  for (long i = 0; i < made; ++i) {
    const std::size_t n = sizes[static_cast<std::size_t>(i)];
    if (n == 0) {
      endSeen_ = true;
      break;
    }
    std::uint8_t* block = dest + static_cast<std::size_t>(i) * blockSize;
    if (block != dest + total)
      std::memmove(dest + total, block, n);
    total += n;
  }
  return total;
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
    if (os::classify(os::lastError()) != os::Failure::kInterrupted)
      return 0;
  }
}

std::uint64_t SocketStream::seek(std::int64_t, SeekFrom) {
  throw SeekException("Cannot seek a socket.");
}

void SocketStream::close() {
  socket_.close();
}

}  // namespace brindlefetch
