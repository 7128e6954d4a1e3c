#include "stream/buffered_stream.h"

#include <algorithm>
#include <cstring>

#include "runtime/failure.h"

namespace brindlefetch {

BufferedStream::~BufferedStream() {
  if (held_ > 0 && isOpen()) {
    // Only reached on a way out by a failure; the result cannot be reported.
    source().writeSome(buffer_.data(), held_);
    held_ = 0;
  }
}

void BufferedStream::writeAll(const std::uint8_t* src, std::size_t n) {
  while (n > 0) {
    const std::size_t done = source().writeSome(src, n);
    if (done == 0)
      throw WriteException("Unable to write to stream");
    src += done;
    n -= done;
  }
}

std::size_t BufferedStream::writeSome(const std::uint8_t* src, std::size_t n) {
  if (!writable_)
    throw WriteException("Stream is not writeable");
  const std::size_t total = n;
  while (n > 0) {
    if (held_ == 0 && n >= buffer_.size()) {
      writeAll(src, n);
      break;
    }
    const std::size_t k = std::min(n, buffer_.size() - held_);
    std::memcpy(buffer_.data() + held_, src, k);
    held_ += k;
    src += k;
    n -= k;
    // A buffer filled exactly stays held until the next write or flush.
    if (held_ == buffer_.size() && n > 0) {
      flush();
    }
  }
  return total;
}

void BufferedStream::flush() {
  if (held_ > 0) {
    const std::size_t n = held_;
    held_ = 0;
    writeAll(buffer_.data(), n);
  }
  FilterStream::flush();
}

void BufferedStream::close() {
  if (isOpen())
    flush();
  FilterStream::close();
}

}  // namespace brindlefetch
