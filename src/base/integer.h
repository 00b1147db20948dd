// Integer texts as the command line and the profiles file read them. Pure functions, safe
// from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace corvane {

// Reads a signed 64-bit integer the way Go's strconv.ParseInt(s, 0, 64) does: an optional
// sign, then decimal digits, or a base prefix 0x/0X (hex), 0o/0O or a plain leading 0
// (octal), 0b/0B (binary). Single underscores may separate digits, or the prefix from a
// digit ("1_000", "0x_ff"). The error message is exactly "parse error" or, for a number that
// does not fit, "value out of range".
Result<std::int64_t> parseInt64(std::string_view s);

// Reads a whole number: an optional sign and decimal digits only, within the signed 64-bit
// range. Leaves `out` alone and returns false otherwise.
bool parseWholeNumber(std::string_view s, std::int64_t& out);

}  // namespace corvane
