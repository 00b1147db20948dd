/*
 * Table-driven tests for the two integer readers. Each case gives the input and the expected
 * value, and for parseInt64 also the exact error message, where an empty message means success.
 */
#include "base/integer.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvane {
namespace {

// The ends of the signed range, used as the boundary cases.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(Integer, ParseInt64ReadsGoIntegerLiterals) {
  struct Case {
    std::string in;
    std::int64_t want;
    std::string err;  // empty when the text reads
  };
  // The cases cover the octal reading of a leading 0 ("010" is 8 and "08" fails), underscores next
  // to prefixes, values at and just past the signed bounds, and overflow being reported before a
  // trailing bad character.
  const Case cases[] = {
      {"0", 0, ""},
      {"10", 10, ""},
      {"+10", 10, ""},
      {"-10", -10, ""},
      {"010", 8, ""},
      {"-010", -8, ""},
      {"00", 0, ""},
      {"0x1f", 31, ""},
      {"0X1F", 31, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b101", 5, ""},
      {"-0B101", -5, ""},
      {"1_000", 1000, ""},
      {"0x_1f", 31, ""},
      {"0_17", 15, ""},
      {"0b1_0_1", 5, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"0x7fffffffffffffff", kMax, ""},
      {"08", 0, "parse error"},
      {"09", 0, "parse error"},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"-", 0, "parse error"},
      {"--1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"1.0", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0o", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"0xg", 0, "parse error"},
      {"0o8", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"0x1__f", 0, "parse error"},
      {"+_1", 0, "parse error"},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      {"99999999999999999999", 0, "value out of range"},
      {"99999999999999999999x", 0, "value out of range"},
  };
  for (const auto& c : cases) {
    Result<std::int64_t> got = parseInt64(c.in);
    // Comparing messages also checks success, since an empty Error has an empty message.
    EXPECT_EQ(got.err.message(), c.err) << c.in;
    if (c.err.empty()) {
      // The value is compared only on success. A failing Result holds a zero-initialized value,
      // and the table's 0 is not checked.
      EXPECT_EQ(got.value, c.want) << c.in;
    }
  }
}

TEST(Integer, ParseWholeNumberTakesOnlySignedDecimalDigits) {
  struct Case {
    std::string in;
    bool ok;
    std::int64_t want;
  };
  // Unlike parseInt64, leading zeros stay decimal here ("007" is 7), and underscores and base
  // prefixes are rejected.
  const Case cases[] = {
      {"0", true, 0},
      {"00", true, 0},
      {"007", true, 7},
      {"+5", true, 5},
      {"-5", true, -5},
      {"900", true, 900},
      {"9223372036854775807", true, kMax},
      {"-9223372036854775808", true, kMin},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"1_000", false, 0},
      {"0x10", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"1.5", false, 0},
      {"5s", false, 0},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // Seeding got with 42 lets the check below confirm that a failed parse leaves out untouched.
    std::int64_t got = 42;
    EXPECT_EQ(parseWholeNumber(c.in, got), c.ok) << c.in;
    EXPECT_EQ(got, c.ok ? c.want : 42) << c.in;
  }
}

}  // namespace
}  // namespace corvane
