// MemoryStream: a growable byte stream in memory; holds a whole body until
// it is written out. Each growth doubles the size needed at that moment; the
// storage grows in place within one reservation of address space
// (growRegion), so a large body is not moved or copied as it arrives.
#ifndef BRINDLEFETCH_STREAM_MEMORY_STREAM_H_
#define BRINDLEFETCH_STREAM_MEMORY_STREAM_H_

#include <cstdint>
#include <span>

#include "stream/region.h"
#include "stream/stream.h"

namespace brindlefetch {

class MemoryStream : public Stream {
 public:
  // The most contents() hands out.
  static constexpr std::uint64_t kMaxContents = 0xFFFFFFFFu;

  MemoryStream();
  ~MemoryStream() override;

  std::size_t readSome(std::uint8_t* dest, std::size_t n) override;
  // Appends (or overwrites) n bytes at the position; returns n. Raises
  // StreamException "Stream too big" when they would end past kMaxContents
  // bytes (nothing is written then), OutOfMemoryError when the storage
  // cannot grow.
  std::size_t writeSome(const std::uint8_t* src, std::size_t n) override;
  std::uint64_t seek(std::int64_t offset, SeekFrom from) override;

  // The bytes written so far, without a copy; valid until the next write.
  // Raises StreamException "Stream too big" beyond kMaxContents bytes (which
  // writeSome and commit never let the stream reach).
  std::span<const std::uint8_t> contents() const;
  // Makes room for n more bytes at the position: when they do not fit, the
  // capacity becomes twice (position + n), or less where the system has no
  // room for that, but never less than position + n. Raises
  // OutOfMemoryError when even that cannot be had, and for an n that no
  // size can hold (position + n past the largest 64-bit count).
  void reserve(std::uint64_t n);

  // Room for up to n bytes at the position, for a caller that fills it in
  // place (a receive straight into the store); commit then takes the first k
  // of them, as writeSome of those k bytes would have. prepare raises as
  // reserve does (the room may reach past kMaxContents); commit raises
  // RangeError for more bytes than there is room for, and "Stream too big"
  // as writeSome does.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t k);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t length() const { return length_; }

 protected:
  bool positionAtSize() override { return position_ == length_; }

 private:
  // Raises "Stream too big" when n bytes at the position would end past
  // kMaxContents.
  void checkEnd(std::uint64_t n) const;

  Region region_;
  std::uint8_t* storage_ = nullptr;
  std::uint64_t capacity_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_STREAM_MEMORY_STREAM_H_
