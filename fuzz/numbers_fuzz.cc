// Fuzzes the duration and integer readers. Whatever the text, a duration that is read
// prints in a form that reads back as the same count; an integer read by either reader
// prints back as decimal text that both read as the same value; and the two integer readers
// agree on plain decimal texts, where their rules coincide.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/integer.h"
#include "check.h"

namespace {

// An optional sign and decimal digits without a leading zero (or the single digit 0).
bool plainDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  std::string_view s(reinterpret_cast<const char*>(data), size);

  if (std::optional<Duration> d = parseDuration(s)) {
    std::string printed = formatDuration(*d);
    FUZZ_CHECK(parseDuration(printed) == d);
    Duration r = roundToSecond(*d);
    FUZZ_CHECK(r.count() % 1'000'000'000 == 0 || r == Duration::min() || r == Duration::max());
  }
  // Any count of nanoseconds, taken from the first eight bytes.
  if (size >= 8) {
    std::int64_t n;
    std::memcpy(&n, data, sizeof n);
    Duration d{n};
    std::string printed = formatDuration(d);
    FUZZ_CHECK(parseDuration(printed) == d);
    FUZZ_CHECK(printed.find(' ') == std::string::npos);
    Duration r = roundToSecond(d);
    bool saturated = r.count() % 1'000'000'000 != 0;
    FUZZ_CHECK(!saturated || r == Duration::min() || r == Duration::max());
    if (!saturated) {
      // Both within range, so the distance is at most half a second and cannot overflow.
      Duration diff = r > d ? r - d : d - r;
      FUZZ_CHECK(diff <= std::chrono::milliseconds(500));
    }
  }

  Result<std::int64_t> general = parseInt64(s);
  if (general.ok()) {
    FUZZ_CHECK(parseInt64(std::to_string(general.value)).value == general.value);
  } else {
    FUZZ_CHECK(general.err.message() == "parse error" ||
               general.err.message() == "value out of range");
  }
  std::int64_t whole = 12345;
  bool wholeOk = parseWholeNumber(s, whole);
  if (!wholeOk) {
    FUZZ_CHECK(whole == 12345);  // left alone
  } else {
    std::int64_t again = 0;
    FUZZ_CHECK(parseWholeNumber(std::to_string(whole), again) && again == whole);
  }
  if (plainDecimal(s)) {
    FUZZ_CHECK(wholeOk == general.ok());
    if (wholeOk) FUZZ_CHECK(whole == general.value);
    if (!wholeOk) FUZZ_CHECK(general.err.message() == "value out of range");
  }
  return 0;
}
