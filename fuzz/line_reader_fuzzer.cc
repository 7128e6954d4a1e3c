// Fuzzes the line reader and forEachLine over a byte source that hands out
// the input in chunks whose sizes the input chooses, as a socket does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "runtime/failure.h"
#include "stream/stream.h"

namespace {

// Reads like a socket stream: not seekable, at its end once a read gives 0.
class ChunkStream : public brindlefetch::Stream {
 public:
  ChunkStream(std::string_view bytes, std::string_view chunkSizes)
      : bytes_(bytes), sizes_(chunkSizes) {
    readable_ = true;
  }

  std::size_t readSome(std::uint8_t* dest, std::size_t n) override {
    std::size_t chunk = bytes_.size();
    if (!sizes_.empty()) {
      chunk = 1 + static_cast<unsigned char>(sizes_[next_++ % sizes_.size()]);
    }
    const std::size_t count = std::min({n, chunk, bytes_.size()});
    std::memcpy(dest, bytes_.data(), count);
    bytes_.remove_prefix(count);
    endSeen_ = count == 0;
    return count;
  }
  std::size_t writeSome(const std::uint8_t*, std::size_t) override { return 0; }
  std::uint64_t seek(std::int64_t, brindlefetch::SeekFrom) override {
    throw brindlefetch::SeekException("Cannot seek");
  }
  std::size_t left() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
  std::string_view sizes_;
  std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0)
    return 0;
  // First byte: how many of the following bytes choose the chunk sizes.
  const std::size_t sizesLength = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::string_view sizes = all.substr(1, sizesLength);
  const std::string_view bytes = all.substr(1 + sizesLength);

  ChunkStream stream(bytes, sizes);
  std::string joined;
  std::size_t lineBytes = 0;
  std::size_t lines = 0;
  const bool stopAtEmpty = (data[0] & 0x80) != 0;
  stream.forEachLine(
      [&](std::string_view line) {
        // No terminator, and no end marker, ever reaches a line.
        if (line.find_first_of(std::string_view("\r\n\xFF", 3)) !=
            std::string_view::npos) {
          std::abort();
        }
        joined += line;
        lineBytes += line.size();
        ++lines;
        return stopAtEmpty && line.empty() ? 1 : 0;
      },
      std::numeric_limits<std::uint64_t>::max());
  // Every byte delivered came from the input, and each line consumed at
  // least its terminator except the one the end cut short.
  if (lineBytes + stream.left() > bytes.size())
    std::abort();
  if (lines > bytes.size() + 1)
    std::abort();
  // Nothing is lost, added, changed or reordered: the lines, joined, are the
  // bytes taken from the stream without their line ends and 0xFF bytes.
  std::string consumed;
  for (const char c : bytes.substr(0, bytes.size() - stream.left())) {
    if (c != '\r' && c != '\n' && c != '\xFF')
      consumed += c;
  }
  if (joined != consumed)
    std::abort();
  return 0;
}
