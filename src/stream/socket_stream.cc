#include "stream/socket_stream.h"

#include "runtime/failure.h"
#include "runtime/os.h"
#include "runtime/pause.h"

namespace brindlefetch {

SocketStream::SocketStream(TcpSocket& socket, std::int64_t wait)
    : socket_(socket), wait_(wait) {
  readable_ = true;
  writable_ = true;
}

std::size_t SocketStream::readSome(std::uint8_t* dest, std::size_t n) {
  if (!readable_) throw ReadException("Stream is not readable");
  if (n == 0) return 0;
  int transientLeft = kTransientRetries;
  for (;;) {
    const long got = socket_.receive(dest, n);
    if (got >= 0) {
      endSeen_ = got == 0;
      return static_cast<std::size_t>(got);
    }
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

std::size_t SocketStream::writeSome(const std::uint8_t* src, std::size_t n) {
  if (!writable_) throw WriteException("Stream is not writeable");
  if (n == 0) return 0;
  for (;;) {
    const long sent = socket_.send(src, n);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (os::classify(os::lastError()) != os::Failure::kInterrupted) return 0;
  }
}

std::uint64_t SocketStream::seek(std::int64_t, SeekFrom) {
  throw SeekException("Cannot seek a socket.");
}

void SocketStream::close() { socket_.close(); }

}  // namespace brindlefetch
