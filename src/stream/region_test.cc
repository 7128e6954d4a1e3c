// Tests of the body store's region at the edges of its size arithmetic.
#include "stream/region.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "address_space.h"

namespace brindlefetch {
namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kUnit = std::size_t{2} << 20;

// Sizes no system can give: rounded up to the unit of reservation they would
// wrap past zero, and a region of "zero units" would look granted with
// nothing writable. Past half of the space only where it has 64 bits: a
// 32-bit process on a 64-bit kernel has 4 GiB, with room for 2 GiB and more.
constexpr std::size_t kImpossibleSizes[] = {
    kMax,
    kMax - 1,
    kMax - kUnit + 2,
    kMax - kUnit + 1,
    kMax - kUnit,
    sizeof(std::size_t) > 4 ? kMax / 2 + 1 : kMax - kUnit,
};

// Grows a region of `start` bytes (0: empty) to each impossible size in turn.
// Returns 0 when every growth was refused and left the region's bytes where
// they were, otherwise the number of the first case that went wrong.
int refuseImpossibleSizes(std::size_t start) {
  int number = 0;
  for (const std::size_t size : kImpossibleSizes) {
    ++number;
    Region region;
    if (start > 0) {
      if (!growRegion(region, start))
        return 100;
      region.base[0] = 0x5A;
      region.base[start - 1] = 0xA5;
    }
    const Region before = region;
    if (growRegion(region, size))
      return number;
    if (region.base != before.base || region.size != before.size)
      return number;
    if (start > 0 && (region.base[0] != 0x5A || region.base[start - 1] != 0xA5))
      return number;
    freeRegion(region);
  }
  return 0;
}

// From the heap, from a reservation, and with nothing yet.
constexpr std::size_t kStarts[] = {0, 100, std::size_t{3} << 20};

TEST(GrowRegion, ImpossibleSizeIsRefusedAtOnce) {
  for (const std::size_t start : kStarts) {
    SCOPED_TRACE(start);
    EXPECT_EQ(0, refuseImpossibleSizes(start));
  }
}

#if !defined(_WIN32)
// Under a limit that leaves no room for even one unit of reservation, the
// search for a smaller reservation must still end (and refuse). In a child
// process; the alarm turns an endless search into a failure instead of a hung
// test run.
int refuseUnderTightAddressSpace() {
  const std::uint64_t mapped = test::mappedBytes();
  // The first region below comes from the heap, before the limit.
  Region small;
  if (!growRegion(small, 100))
    return 101;
  if (mapped == 0 ||
      !test::limitAddressSpace(mapped + (std::uint64_t{1} << 20)))
    return 102;
  freeRegion(small);
  ::alarm(60);
  for (const std::size_t start : {std::size_t{0}, std::size_t{100}}) {
    if (const int failed = refuseImpossibleSizes(start))
      return failed;
  }
  // A possible size that does not fit is refused as well.
  Region region;
  return growRegion(region, std::size_t{64} << 20) ? 103 : 0;
}

TEST(GrowRegion, ImpossibleSizeUnderTightAddressSpace) {
  if (const std::string& why = test::whyNoAddressSpaceLimit(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  EXPECT_EXIT(std::_Exit(refuseUnderTightAddressSpace()),
              testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace brindlefetch
