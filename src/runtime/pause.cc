/*
 * Converts a wait setting to a period in 100-ns units, and sleeps a period as whole milliseconds
 * split into pieces.
 */
#include "runtime/pause.h"

#include <cstdint>

#include "os/os.h"

namespace brindlefetch {

void pauseThread(std::int64_t period, SleepFunction sleep) {
  constexpr std::int64_t kLongestSleep = 4294967294;  // ms, one sleep call
  // Truncating division: 19999 units give 1 ms, and a negative period gives none.
  std::int64_t ms = period / 10000;
  while (ms > 0) {
    const std::int64_t piece = ms < kLongestSleep ? ms : kLongestSleep;
    sleep(static_cast<std::uint32_t>(piece));
    ms -= piece;
  }
}

std::int64_t pausePeriod(std::int64_t wait) {
  constexpr std::int64_t kLimit = INT64_MAX / 1000;
  if (wait > kLimit)
    return INT64_MAX;
  if (wait < -kLimit)
    return INT64_MIN;
  return wait * 1000;
}

}  // namespace brindlefetch
