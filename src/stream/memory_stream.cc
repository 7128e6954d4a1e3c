#include "stream/memory_stream.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/failure.h"

namespace brindlefetch {

MemoryStream::MemoryStream() {
  readable_ = true;
  writable_ = true;
  seekable_ = true;
}

MemoryStream::~MemoryStream() {
  freeRegion(region_);
}

std::size_t MemoryStream::readSome(std::uint8_t* dest, std::size_t n) {
  if (!readable_)
    throw ReadException("Stream is not readable");
  const std::uint64_t left = length_ - position_;
  const std::size_t count = n < left ? n : static_cast<std::size_t>(left);
  if (count > 0)
    std::memcpy(dest, storage_ + position_, count);
  position_ += count;
  return count;
}

void MemoryStream::reserve(std::uint64_t n) {
  // No size the store could ever hold: position + n itself would wrap and
  // pass for a size that fits.
  if (n > std::numeric_limits<std::uint64_t>::max() - position_)
    throw OutOfMemoryError();
  const std::uint64_t needed = position_ + n;
  if (needed <= capacity_)
    return;
  // Computed in 64 bits: a 32-bit capacity would wrap past 2 GiB and the
  // storage would be shorter than the capacity.
  if (needed > std::numeric_limits<std::uint64_t>::max() / 2 ||
      needed * 2 > std::numeric_limits<std::size_t>::max()) {
    throw OutOfMemoryError();
  }
  // Twice the size needed; where the system has no room for that (a 32-bit
  // address space, a limit on it), as much between the two as it grants.
  std::uint64_t grown = needed * 2;
  while (!growRegion(region_, static_cast<std::size_t>(grown))) {
    if (grown == needed)
      throw OutOfMemoryError();
    grown = needed + (grown - needed) / 2;
  }
  storage_ = region_.base;
  capacity_ = grown;
}

void MemoryStream::checkEnd(std::uint64_t n) const {
  // A server that never stops sending must not take the machine's memory:
  // bytes past what contents() can hand out are refused as they arrive, not
  // after the close. The position never passes kMaxContents: no write
  // takes the length there.
  if (n > kMaxContents - position_)
    raiseStreamTooBig();
}

std::size_t MemoryStream::writeSome(const std::uint8_t* src, std::size_t n) {
  if (!writable_)
    throw WriteException("Stream is not writeable");
  if (n == 0)
    return 0;
  checkEnd(n);
  reserve(n);
  std::memcpy(storage_ + position_, src, n);
  position_ += n;
  if (position_ > length_)
    length_ = position_;
  return n;
}

std::span<std::uint8_t> MemoryStream::prepare(std::size_t n) {
  if (!writable_)
    throw WriteException("Stream is not writeable");
  reserve(n);
  return {storage_ + position_, n};
}

void MemoryStream::commit(std::size_t k) {
  // More than prepare made room for would put the end of the data past the
  // storage.
  if (k > capacity_ - position_)
    throw RangeError("brindlefetch/stream/memory_stream", __LINE__);
  checkEnd(k);
  position_ += k;
  if (position_ > length_)
    length_ = position_;
}

std::uint64_t MemoryStream::seek(std::int64_t offset, SeekFrom from) {
  const std::uint64_t base = from == SeekFrom::kStart     ? 0
                             : from == SeekFrom::kCurrent ? position_
                                                          : length_;
  // In unsigned arithmetic, which cannot overflow: the target lies between 0
  // and the length, and base is one of them.
  const std::uint64_t distance = offset < 0
                                     ? 0 - static_cast<std::uint64_t>(offset)
                                     : static_cast<std::uint64_t>(offset);
  if (offset < 0 ? distance > base : distance > length_ - base) {
    throw SeekException("Attempt to seek outside of the stream");
  }
  position_ = offset < 0 ? base - distance : base + distance;
  return position_;
}

std::span<const std::uint8_t> MemoryStream::contents() const {
  if (length_ > kMaxContents)
    raiseStreamTooBig();
  return {storage_, static_cast<std::size_t>(length_)};
}

}  // namespace brindlefetch
