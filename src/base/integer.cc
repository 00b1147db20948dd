/*
 * Parses integer texts. parseInt64 strips the sign, and parseUint64 reads the magnitude with its
 * base prefix, checking underscore placement only after all the digits. parseInt64 then fits that
 * magnitude into the signed range. parseWholeNumber is a separate, stricter reader that takes
 * decimal digits only. Errors are shared sentinels, so their messages are exactly "parse error"
 * and "value out of range".
 */
#include "base/integer.h"

#include <limits>

namespace corvane {

namespace {

// Setting the 0x20 bit lowers ASCII letters. It changes some other characters too, so it is only
// used in comparisons against letters.
char lowerASCII(char c) { return static_cast<char>(c | ('x' - 'X')); }

const Error& errParse() {
  static const Error e = Error::make("parse error");
  return e;
}

const Error& errRange() {
  static const Error e = Error::make("value out of range");
  return e;
}

// Whether the underscores in s (sign included) only separate digits, or the base prefix from
// a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, so "0x_ff" passes. A plain leading 0 is simply a digit here.
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerASCII(s[1]) == 'b' || lowerASCII(s[1]) == 'o' || lowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lowerASCII(c) >= 'a' && lowerASCII(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore followed by something other than a digit fails.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", fails.
  return saw != '_';
}

// Reads the unsigned part. A range error is reported as soon as the value overflows, before
// later bad characters are seen.
Result<std::uint64_t> parseUint64(std::string_view s) {
  // Reached with "" when parseInt64 is given only a sign, such as "+".
  if (s.empty()) return errParse();
  const std::string_view whole = s;
  std::uint64_t base = 10;
  // A leading 0 with nothing usable after it is read as octal from the next character. "010" is 8.
  // "0x" leaves "x", whose digit value 33 is not below 8, so it is a parse error.
  if (s[0] == '0') {
    if (s.size() >= 3 && lowerASCII(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerASCII(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerASCII(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // cutoff is the smallest n that overflows when multiplied by base. For base 10 it is max/10 + 1.
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    std::uint64_t d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (lowerASCII(c) >= 'a' && lowerASCII(c) <= 'z') {
      d = static_cast<std::uint64_t>(lowerASCII(c) - 'a' + 10);
    } else {
      return errParse();
    }
    if (d >= base) return errParse();
    // Overflow is reported as soon as it happens, so "99999999999999999999x" gives a range error
    // before the 'x' is reached.
    if (n >= cutoff) return errRange();
    n *= base;
    std::uint64_t n1 = n + d;
    if (n1 < n) return errRange();
    n = n1;
  }
  // Placement is checked on the whole text, prefix included, and only when an underscore was seen.
  if (underscores && !underscoreOK(whole)) return errParse();
  return n;
}

}  // namespace

Result<std::int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return errParse();
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  Result<std::uint64_t> un = parseUint64(s);
  if (!un.ok()) return un.err;
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  // A positive value must stay below 2^63, while a negative magnitude may equal it, which gives
  // INT64_MIN.
  if (!neg && un.value >= kCutoff) return errRange();
  if (neg && un.value > kCutoff) return errRange();
  // The negation is done in unsigned arithmetic, so a magnitude of 2^63 becomes INT64_MIN without
  // negating a signed value.
  return neg ? static_cast<std::int64_t>(0 - un.value) : static_cast<std::int64_t>(un.value);
}

bool parseWholeNumber(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // When n is at most 2^63/10, then n*10 + 9 still fits in 64 bits, so the next step cannot
    // wrap.
    if (n > kCutoff / 10) return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > kCutoff) return false;
  }
  // 2^63 itself is only allowed when negative.
  if (!neg && n == kCutoff) return false;
  out = neg ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return true;
}

}  // namespace corvane
