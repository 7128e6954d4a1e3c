// Region: the storage of a body store, which only grows. Small sizes come
// from the C library's heap. From kHeapLimit on, the region lives in address
// space reserved once (generously, aligned to huge pages where the system has
// them) and grows in place, so its pages are never moved, copied or split.
// When the reservation is used up (a 32-bit build, a limit on the address
// space) the region moves to a larger place: the system moves the pages where
// it can, otherwise they are copied. New room is backed by memory only once
// it is written.
#ifndef BRINDLEFETCH_STREAM_REGION_H_
#define BRINDLEFETCH_STREAM_REGION_H_

#include <cstddef>
#include <cstdint>

namespace brindlefetch {

struct Region {
  std::uint8_t* base = nullptr;
  std::size_t size = 0;      // bytes usable from base
  std::size_t reserved = 0;  // address space held from base; 0 on the heap
};

inline constexpr std::size_t kHeapLimit = std::size_t{64} << 10;

// Makes the region newSize bytes long (never shorter than it is), keeping its
// first `size` bytes. False when the system refuses; the region then still
// holds its first `size` bytes where they were.
bool growRegion(Region& region, std::size_t newSize);
// Gives the region back; it is then empty.
void freeRegion(Region& region);

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_STREAM_REGION_H_
