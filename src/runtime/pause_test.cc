// The pause of the body loop: the period for a `wait` setting, and the
// sleeps a period is made of.
#include "runtime/pause.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace brindlefetch {
namespace {

TEST(PausePeriod, ThousandUnitsPerWaitSaturatingAtBothEnds) {
  struct Case {
    std::int64_t wait;
    std::int64_t period;
  };
  const Case cases[] = {
      {0, 0},
      {500, 500000},
      {-1, -1000},
      // The largest waits that fit, and one past them.
      {9223372036854775, 9223372036854775000},
      {9223372036854776, INT64_MAX},
      {INT64_MAX, INT64_MAX},
      {-9223372036854775, -9223372036854775000},
      {-9223372036854776, INT64_MIN},
      {INT64_MIN, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    EXPECT_EQ(c.period, pausePeriod(c.wait));
  }
}

std::vector<std::uint32_t> sleeps;
void recordSleep(std::uint32_t ms) {
  sleeps.push_back(ms);
}

// Whole milliseconds, truncated; one sleep call takes at most 4294967294 ms,
// so a longer period is slept in pieces of that and a remainder.
TEST(PauseThread, SleepsWholeMillisecondsInPieces) {
  struct Case {
    std::int64_t period;
    std::vector<std::uint32_t> sleeps;
  };
  const Case cases[] = {
      {0, {}},
      {9999, {}},
      {-10000, {}},
      {INT64_MIN, {}},
      {10000, {1}},
      {19999, {1}},
      {500000, {50}},
      {42949672940000, {4294967294u}},
      {42949672950000, {4294967294u, 1}},
      {85899345889999, {4294967294u, 4294967294u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    sleeps.clear();
    pauseThread(c.period, &recordSleep);
    EXPECT_EQ(c.sleeps, sleeps);
  }
}

TEST(PauseThread, LongestPeriodSleepsItsWholeLength) {
  // INT64_MAX units: 922337203685477 ms, 214748 full pieces and 1567233565.
  sleeps.clear();
  pauseThread(INT64_MAX, &recordSleep);
  ASSERT_EQ(214749u, sleeps.size());
  for (std::size_t i = 0; i + 1 < sleeps.size(); ++i) {
    ASSERT_EQ(4294967294u, sleeps[i]) << i;
  }
  EXPECT_EQ(1567233565u, sleeps.back());
}

// The system's own sleep, through the body loop's pause: --wait=10000 is a
// pause of one second, and a sleep never ends before its time is up, so the
// clock shows at least that much.
TEST(PauseThread, SystemSleepLastsItsWholeLength) {
#ifdef _WIN32
  // Windows ends a sleep on a tick of its timer (15.6 ms by default), whose
  // count need not agree to the tick with the precise clock the test reads:
  // one tick of leeway, far less than a plain second taken for nothing.
  constexpr std::chrono::milliseconds kEarly{16};
#else
  constexpr std::chrono::milliseconds kEarly{0};
#endif
  const auto start = std::chrono::steady_clock::now();
  pauseThread(pausePeriod(10000));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1000) - kEarly)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
}

}  // namespace
}  // namespace brindlefetch
