// BoundedText: bytes held in memory up to a bound the caller names at each
// append: the line reader's long lines and the response header's text, which
// count against the same limit as the body. It grows as a string does, by
// doubling, but never past the bound, so a text near the bound takes about
// the bound in memory, not twice that; a failed growth is OutOfMemoryError.
#ifndef BRINDLEFETCH_STREAM_BOUNDED_TEXT_H_
#define BRINDLEFETCH_STREAM_BOUNDED_TEXT_H_

#include <cstddef>
#include <string_view>

namespace brindlefetch {

// The capacity a text of `capacity` bytes grows to when it must hold
// `needed` bytes (more than it has, at most `most`): twice the capacity, or
// `needed` when that is more, but never more than `most`. Cannot wrap where
// size_t has 32 bits and `most` is its largest value.
std::size_t grownCapacity(std::size_t capacity, std::size_t needed,
                          std::size_t most);

class BoundedText {
 public:
  BoundedText() = default;
  ~BoundedText();
  BoundedText(const BoundedText&) = delete;
  BoundedText& operator=(const BoundedText&) = delete;

  // Appends `bytes`, which must leave the text at most `most` bytes long:
  // the caller applies its limit first, and more raises RangeError (nothing
  // is appended then). Raises OutOfMemoryError when the storage cannot grow;
  // the text is then as it was.
  void append(std::string_view bytes, std::size_t most);
  // Empties the text; its storage is kept for the next one.
  void clear() { size_ = 0; }
  // Empties the text and gives its storage back.
  void release();

  // Valid until the next append.
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_STREAM_BOUNDED_TEXT_H_
