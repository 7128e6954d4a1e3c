// BufferedStream: collects written bytes in a buffer of fixed size and hands
// them to its source when the buffer fills or is flushed. A write of at least
// the buffer's size that meets an empty buffer goes straight to the source.
#ifndef BRINDLEFETCH_STREAM_BUFFERED_STREAM_H_
#define BRINDLEFETCH_STREAM_BUFFERED_STREAM_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "stream/filter_stream.h"

namespace brindlefetch {

class BufferedStream : public FilterStream {
 public:
  explicit BufferedStream(std::size_t bufferSize) : buffer_(bufferSize) {}
  // Writes what is still held, once, quietly; never raises.
  ~BufferedStream() override;

  // Returns n; every byte is either held or written. Raises WriteException
  // "Unable to write to stream" when the source takes nothing.
  std::size_t writeSome(const std::uint8_t* src, std::size_t n) override;
  // Hands the held bytes to the source. Raises WriteException "Unable to
  // write to stream" when they cannot all be written.
  void flush() override;
  // Flushes, then closes the source.
  void close() override;

  std::size_t held() const { return held_; }

 private:
  // Repeats the source's writeSome until all n bytes are out: one write call
  // moves at most about 2 GiB on Linux.
  void writeAll(const std::uint8_t* src, std::size_t n);

  std::vector<std::uint8_t> buffer_;
  std::size_t held_ = 0;
};

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_STREAM_BUFFERED_STREAM_H_
