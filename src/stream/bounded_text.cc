#include "stream/bounded_text.h"

#include <cstdlib>
#include <cstring>

#include "runtime/failure.h"

namespace brindlefetch {

std::size_t grownCapacity(std::size_t capacity, std::size_t needed,
                          std::size_t most) {
  // Twice the capacity without computing it: 2 * capacity wraps once the
  // capacity passes half of size_t.
  const std::size_t doubled = capacity > most - capacity ? most : 2 * capacity;
  return needed > doubled ? needed : doubled;
}

BoundedText::~BoundedText() {
  std::free(data_);
}

void BoundedText::release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void BoundedText::append(std::string_view bytes, std::size_t most) {
  if (size_ > most || bytes.size() > most - size_)
    throw RangeError("brindlefetch/stream/bounded_text", __LINE__);
  const std::size_t needed = size_ + bytes.size();
  if (needed > capacity_) {
    // realloc rather than a new block and a copy: the C library can move a
    // large block's pages without copying them, so growing a text of
    // gigabytes never holds it twice.
    const std::size_t grown = grownCapacity(capacity_, needed, most);
    void* p = std::realloc(data_, grown);
    if (p == nullptr)
      throw OutOfMemoryError();
    data_ = static_cast<char*>(p);
    capacity_ = grown;
  }
  if (!bytes.empty())
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = needed;
}

}  // namespace brindlefetch
