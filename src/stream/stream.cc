/*
 * Default stream behaviour that subclasses build on: fixed-size reads and writes that loop over
 * readSome and writeSome, a byte-at-a-time line reader, and a bounded line loop for headers. Bytes
 * come through nextChar, which first drops an LF owed to a previous CR (pendingCr_) and then
 * serves pushed-back bytes before reading. endSeen_, pushedBack_ and pendingCr_ are shared with
 * subclasses and decide atEnd. Long lines spill from the caller's scratch into longLine_, which
 * forEachLine releases when it returns.
 */
#include "stream/stream.h"

#include <algorithm>
#include <limits>

#include "runtime/failure.h"

namespace brindlefetch {

void raiseStreamTooBig() {
  throw StreamException("Stream too big");
}

void Stream::readFully(std::uint8_t* dest, std::size_t n) {
  while (n > 0) {
    const std::size_t got = readSome(dest, n);
    // A zero-byte read before n bytes arrive means the end came early.
    if (got == 0)
      throw ReadException("not enough data in stream");
    dest += got;
    n -= got;
  }
}

std::size_t Stream::readInto(std::span<std::uint8_t> buffer) {
  return readSome(buffer.data(), buffer.size());
}

std::size_t Stream::readBlocks(std::uint8_t* dest, std::size_t blockSize,
                               std::size_t) {
  return readSome(dest, blockSize);
}

std::uint8_t Stream::readByte() {
  std::uint8_t byte = 0;
  readFully(&byte, 1);
  return byte;
}

int Stream::nextChar() {
  if (pendingCr_) {
    // The previous line ended at a CR: an LF right behind it belongs to it.
    pendingCr_ = false;
    // pendingCr_ is cleared first, so this recursion reads only one byte; any byte other than LF
    // is returned as the next character.
    const int c = nextChar();
    if (c != '\n')
      return c;
  }
  if (!pushedBack_.empty()) {
    // pushedBack_ works as a stack: the last byte pushed back is the first one returned.
    const int c = static_cast<unsigned char>(pushedBack_.back());
    pushedBack_.pop_back();
    return c;
  }
  std::uint8_t byte = 0;
  return readSome(&byte, 1) == 1 ? byte : kEndMarker;
}

void Stream::pushBack(int c) {
  if (c == kEndMarker)
    return;
  pushedBack_.push_back(static_cast<char>(c));
}

std::string_view Stream::readLine(Scratch& scratch, std::size_t most) {
  std::size_t length = 0;
  bool inScratch = true;
  int c = nextChar();
  while (readable_) {
    if (c == '\r') {
      // Only a seekable stream can read ahead past the CR and push the byte back.
      if (seekable_) {
        const int next = nextChar();
        if (next != '\n')
          pushBack(next);
      } else {
        pendingCr_ = true;  // reading on would block a live connection
      }
      break;
    }
    // A 0xFF byte cannot be told from the end marker, so it ends the line too.
    if (c == '\n' || c == kEndMarker)
      break;
    // This check runs before the byte is stored, so a line of exactly `most` bytes passes. With
    // most=5, five bytes are stored and the sixth raises.
    if (length == most)
      raiseStreamTooBig();
    const char byte = static_cast<char>(c);
    if (inScratch && length < scratch.size()) {
      scratch[length] = byte;
    } else {
      if (inScratch) {
        longLine_.clear();
        longLine_.append({scratch.data(), length}, most);
        inScratch = false;
      }
      longLine_.append({&byte, 1}, most);
    }
    ++length;
    c = nextChar();
  }
  if (inScratch)
    return std::string_view(scratch.data(), length);
  return longLine_.view();
}

int Stream::forEachLine(const LineHandler& handler, std::uint64_t most) {
  Scratch scratch;
  std::uint64_t counted = 0;  // never more than most
  while (!atEnd()) {
    // Each line costs its CR LF as well: with less room than that, even an
    // empty line would pass the bound.
    if (most - counted < 2)
      raiseStreamTooBig();
    // For "a\r\nbb\r\n\r\n" with most=9, the counted total goes 3, then 7, then 9. With most=8,
    // after 7 the room left is 1, which is less than 2, so it raises.
    const std::uint64_t room = most - counted - 2;
    const std::string_view line =
        readLine(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(
                              room, std::numeric_limits<std::size_t>::max())));
    counted += line.size() + 2;
    if (const int result = handler(line); result != 0) {
      longLine_.release();
      return result;
    }
  }
  longLine_.release();
  return 0;
}

void Stream::writeFully(const std::uint8_t* src, std::size_t n) {
  while (n > 0) {
    const std::size_t done = writeSome(src, n);
    // writeSome returns 0 on failure, so a zero-byte write stops the loop.
    if (done == 0)
      throw WriteException("unable to write to stream");
    src += done;
    n -= done;
  }
}

std::size_t Stream::writeBytes(std::span<const std::uint8_t> bytes) {
  return writeSome(bytes.data(), bytes.size());
}

bool Stream::atEnd() {
  // Pushed-back bytes keep the stream open even after its end was seen.
  if (endSeen_ && pushedBack_.empty())
    return true;
  return seekable_ && positionAtSize();
}

void Stream::flush() {
  pushedBack_.clear();
}

void Stream::close() {
  if (open_)
    flush();
  open_ = false;
  readable_ = false;
  writable_ = false;
  seekable_ = false;
  endSeen_ = false;
  pendingCr_ = false;
}

}  // namespace brindlefetch
