#include "stream/region.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "os/os.h"

namespace brindlefetch {
namespace {

// Address space asked for at first. On a 64-bit build no body outgrows it:
// the store holds at most 4 GiB and asks for room of at most 4 GiB more,
// which it doubles, so 16 GiB is all it can use. A reservation costs no
// memory until it is used, but it is not free everywhere: an emulator such
// as qemu-user keeps a record for each of its pages, at a cost in time and
// memory that grows with its size, on every download. A 32-bit program
// has no room to hold one place while it moves to a larger one, so it asks
// for most of the largest free piece that a large-address-aware program has
// under 64-bit Windows (about 2 GiB above the first 2 GiB); with less space,
// the halving below finds what there is.
constexpr std::size_t kFirstReservation =
    sizeof(void*) >= 8 ? std::size_t{1} << 34 : std::size_t{0x70000000};

std::size_t roundUp(std::size_t n, std::size_t unit) {
  return (n + unit - 1) / unit * unit;
}

// The largest size a region can have: a whole number of units of address
// space, so that rounding a size up to the unit never wraps.
constexpr std::size_t kLargestRegion = std::numeric_limits<std::size_t>::max() /
                                       os::kAddressSpaceUnit *
                                       os::kAddressSpaceUnit;

// The largest reservation the system grants between `size` (at most
// kLargestRegion) and the first reservation (halving each time), or nullptr.
std::uint8_t* reserveAtLeast(std::size_t size, std::size_t* reserved) {
  const std::size_t least = roundUp(size, os::kAddressSpaceUnit);
  std::size_t want = std::max(kFirstReservation, least);
  for (;;) {
    if (std::uint8_t* p = os::reserveAddressSpace(want)) {
      *reserved = want;
      return p;
    }
    if (want <= least)
      return nullptr;
    want = std::max(least, roundUp(want / 2, os::kAddressSpaceUnit));
  }
}

}  // namespace

bool growRegion(Region& region, std::size_t newSize) {
  if (newSize <= region.size)
    return true;
  // No system has that much address space; the arithmetic below would wrap.
  if (newSize > kLargestRegion)
    return false;
  if (region.reserved == 0 && newSize < kHeapLimit) {
    void* p = std::realloc(region.base, newSize);
    if (p == nullptr)
      return false;
    region.base = static_cast<std::uint8_t*>(p);
    region.size = newSize;
    return true;
  }
  if (newSize <= region.reserved) {
    // In place: the pages already written stay where they are.
    if (!os::commitAddressSpace(region.base, newSize, region.reserved))
      return false;
    region.size = newSize;
    return true;
  }
  if (region.reserved > 0) {
    // The reservation is used up: the system moves the written pages to a
    // larger place where it can, without copying them.
    std::size_t reserved = region.reserved;
    if (std::uint8_t* p = os::moveAddressSpace(region.base, region.size,
                                               &reserved, newSize)) {
      region = {p, newSize, reserved};
      return true;
    }
    region.reserved = reserved;
  }
  // A first reservation (from the heap: a copy of less than kHeapLimit
  // bytes), or a larger one that the written bytes are copied to.
  std::size_t reserved = 0;
  std::uint8_t* p = reserveAtLeast(newSize, &reserved);
  if (p == nullptr)
    return false;
  if (!os::commitAddressSpace(p, newSize, reserved)) {
    os::releaseAddressSpace(p, reserved);
    return false;
  }
  if (region.size > 0)
    std::memcpy(p, region.base, region.size);
  freeRegion(region);
  region = {p, newSize, reserved};
  return true;
}

void freeRegion(Region& region) {
  if (region.reserved > 0) {
    os::releaseAddressSpace(region.base, region.reserved);
  } else {
    std::free(region.base);
  }
  region = {};
}

}  // namespace brindlefetch
