// pauseThread: suspends the calling thread for a period in units of 100
// nanoseconds, slept as whole milliseconds (truncated).
#ifndef BRINDLEFETCH_RUNTIME_PAUSE_H_
#define BRINDLEFETCH_RUNTIME_PAUSE_H_

#include <cstdint>

#include "os/os.h"

namespace brindlefetch {

// A period of zero or less gives no pause. `sleep` is the system's sleep of a
// number of milliseconds; a test hands in its own to see the pieces.
using SleepFunction = void (*)(std::uint32_t ms);
void pauseThread(std::int64_t period,
                 SleepFunction sleep = &os::sleepMilliseconds);

// The period for the `wait` setting: wait x 1000 units of 100 ns, so the
// pause lasts wait / 10 milliseconds (50 ms for the default 500). That is
// how the setting has always been read. Saturates instead of overflowing.
std::int64_t pausePeriod(std::int64_t wait);

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_RUNTIME_PAUSE_H_
