// Stream: the base of the program's streams (SocketStream, MemoryStream,
// BufferedFile). A derived stream supplies the primitives readSome, writeSome
// and seek; the base builds the line reader, the line iteration, the end test
// and the exact reads and writes on them.
#ifndef BRINDLEFETCH_STREAM_STREAM_H_
#define BRINDLEFETCH_STREAM_STREAM_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream/bounded_text.h"

namespace brindlefetch {

// Raises StreamException "Stream too big": more bytes than a stream, or the
// lines read from one, may hold.
[[noreturn]] void raiseStreamTooBig();

enum class SeekFrom { kStart, kCurrent, kEnd };

class Stream {
 public:
  // nextChar's end marker. A 0xFF byte cannot be told from the end while
  // lines are read; that is how the line reader has always worked.
  static constexpr int kEndMarker = 0xFF;
  static constexpr std::size_t kScratchSize = 128;

  // The scratch readLine assembles short lines in, reused line after line.
  using Scratch = std::array<char, kScratchSize>;
  // Handles one line (valid during the call only); non-zero stops the
  // iteration.
  using LineHandler = std::function<int(std::string_view line)>;

  Stream() = default;
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Primitives. readSome returns the bytes read (0 at the end of the stream);
  // writeSome the bytes written (0 when nothing could be written).
  virtual std::size_t readSome(std::uint8_t* dest, std::size_t n) = 0;
  // Reads all n bytes or raises ReadException "not enough data in stream".
  virtual void readFully(std::uint8_t* dest, std::size_t n);
  // One readSome over the whole buffer.
  virtual std::size_t readInto(std::span<std::uint8_t> buffer);
  // Up to `count` reads of at most `blockSize` bytes each, as that many
  // readInto calls in a row would make them, but stopping early once nothing
  // more has arrived; the bytes are stored in dest without gaps. Returns
  // their number (0 at the end of the stream). The base makes one read.
  virtual std::size_t readBlocks(std::uint8_t* dest, std::size_t blockSize,
                                 std::size_t count);
  // How many blocks of blockSize bytes one readBlocks call is best given
  // (the room it needs is that many blocks). The base: one.
  virtual std::size_t batchBlocks(std::size_t) const { return 1; }
  // readFully of one byte, straight from the primitive.
  virtual std::uint8_t readByte();
  // One line without its terminator (CR, LF, CR LF, or the end marker), of
  // at most `most` bytes: a longer one raises StreamException "Stream too
  // big" as soon as its first byte too many arrives, before that byte is
  // kept anywhere. Lines up to the scratch's size are built in it; longer
  // ones in a separate text. The result is valid until the next readLine.
  virtual std::string_view readLine(Scratch& scratch, std::size_t most);
  // Calls `handler` with each line until it returns non-zero (that value is
  // returned) or the stream is at its end (0 is returned). The lines count
  // against `most` bytes as a copy of them ended by CR LF would hold them
  // (the response header's text): a line that would take that count past
  // `most` raises StreamException "Stream too big" while it is read, before
  // the handler sees it. The storage of long lines is given back when the
  // iteration ends: a header's long line holds no memory through the body.
  virtual int forEachLine(const LineHandler& handler, std::uint64_t most);
  // The next byte for the line reader, or kEndMarker.
  virtual int nextChar();
  virtual void pushBack(int c);
  virtual std::size_t writeSome(const std::uint8_t* src, std::size_t n) = 0;
  // Writes all n bytes or raises WriteException "unable to write to stream".
  virtual void writeFully(const std::uint8_t* src, std::size_t n);
  // One writeSome over the whole sequence.
  virtual std::size_t writeBytes(std::span<const std::uint8_t> bytes);
  virtual std::uint64_t seek(std::int64_t offset, SeekFrom from) = 0;
  virtual bool atEnd();
  virtual bool isOpen() const { return open_; }
  virtual void flush();
  virtual void close();

  bool readable() const { return readable_; }
  bool writable() const { return writable_; }
  bool seekable() const { return seekable_; }

 protected:
  // For seekable streams: whether the position has reached the size.
  virtual bool positionAtSize() { return false; }

  bool readable_ = false;
  bool writable_ = false;
  bool seekable_ = false;
  bool open_ = true;
  bool endSeen_ = false;
  bool pendingCr_ = false;
  std::vector<char> pushedBack_;
  // Where readLine builds a line longer than the scratch.
  BoundedText longLine_;
};

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_STREAM_STREAM_H_
