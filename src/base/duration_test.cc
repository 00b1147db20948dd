/*
 * Table tests for the duration helpers: parsing accepted and rejected texts, printing from
 * nanoseconds up to hours, and rounding to whole seconds. Rows pin both ends of the signed 64-bit
 * nanosecond range, and each failure reports its input.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvane {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The two ends of the signed nanosecond range; each must parse from text and print in full below.
constexpr Duration kMaxDuration{std::numeric_limits<std::int64_t>::max()};
constexpr Duration kMinDuration{std::numeric_limits<std::int64_t>::min()};

TEST(Duration, ParseAcceptsSignedSumsOfTermsWithFractions) {
  struct Case {
    std::string in;
    Duration want;
  };
  // Terms add in any order and each may carry a fraction, so "10.5s4m" is 240s + 10.5s = 250500ms;
  // the maximum is reached in nanoseconds, in microseconds with a fraction and as a sum of units.
  const Case cases[] = {
      {"0", Duration{0}},
      {"+0", Duration{0}},
      {"-0", Duration{0}},
      {"0s", Duration{0}},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1478s", seconds(1478)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"90m", minutes(90)},
      {"10.5s4m", milliseconds(250500)},
      {"-2m3.4s", milliseconds(-123400)},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + nanoseconds(48372539827)},
      {"9223372036854775807ns", kMaxDuration},
      {"9223372036854775.807us", kMaxDuration},
      {"9223372036s854ms775us807ns", kMaxDuration},
      {"-9223372036854775808ns", kMinDuration},
      {"-9223372036854775.808us", kMinDuration},
  };
  for (const auto& c : cases) {
    std::optional<Duration> got = parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(Duration, ParseRejectsTextsThatBreakTheRules) {
  // Only a lone "0" may go without a unit, so "3" and "00" fail; units are case-sensitive, and
  // white space, exponents, hex, doubled signs, a lone micro-sign byte and any total one past
  // either end, or "2562048h", are refused.
  const std::string cases[] = {
      "",
      "+",
      "-",
      "3",
      "00",
      "s",
      ".",
      "-.",
      ".s",
      "+.s",
      "1d",
      "1S",
      "1H",
      "1sec",
      "1h 30m",
      " 1s",
      "1s ",
      "1.5.5s",
      "1e3s",
      "0x1s",
      "--1s",
      "\x85\x85",
      "1\u00b5",
      "1\xb5s",
      "9223372036854775808ns",
      "9223372036854775.808us",
      "9223372036s854ms775us808ns",
      "-9223372036854775809ns",
      "99999999999999999999h",
      "2562048h",
  };
  for (const auto& c : cases) EXPECT_FALSE(parseDuration(c).has_value()) << c;
}

TEST(Duration, FormatPrintsLargestUnitsFirstLikeGo) {
  struct Case {
    Duration in;
    std::string want;
  };
  // Below a second one unit prints with trailing fraction zeros dropped (1100ns gives "1.1µs");
  // from a minute up every lower unit prints even at zero, and hours never fold into days, as
  // "36h0m0s" shows.
  const Case cases[] = {
      {Duration{0}, "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(150), "150ms"},
      {seconds(3), "3s"},
      {milliseconds(2500), "2.5s"},
      {milliseconds(3300), "3.3s"},
      {minutes(2) + seconds(30), "2m30s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {hours(36), "36h0m0s"},
      {minutes(90), "1h30m0s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {seconds(-2), "-2s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(-1), "-1ns"},
      {kMaxDuration, "2562047h47m16.854775807s"},
      {kMinDuration, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

TEST(Duration, RoundToSecondRoundsHalvesAwayFromZeroAndSaturates) {
  struct Case {
    Duration in;
    Duration want;
  };
  // The remainder decides: 1499ms keeps 1s and 1500ms gives 2s; at either end rounding away would
  // overflow, so the limits saturate, while the maximum less one second rounds up to 9223372036s.
  const Case cases[] = {
      {Duration{0}, Duration{0}},
      {milliseconds(499), seconds(0)},
      {milliseconds(500), seconds(1)},
      {milliseconds(1499), seconds(1)},
      {milliseconds(1500), seconds(2)},
      {nanoseconds(2999999999), seconds(3)},
      {milliseconds(-499), seconds(0)},
      {milliseconds(-500), seconds(-1)},
      {milliseconds(-1500), seconds(-2)},
      {milliseconds(-1400), seconds(-1)},
      {hours(1) + milliseconds(200), hours(1)},
      {kMaxDuration, kMaxDuration},
      {kMinDuration, kMinDuration},
      {kMaxDuration - seconds(1), seconds(kMaxDuration.count() / 1000000000)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(roundToSecond(c.in).count(), c.want.count()) << c.in.count();
}

}  // namespace
}  // namespace corvane
