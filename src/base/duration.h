// Durations as the daemon reads and prints them: a signed 64-bit count of nanoseconds,
// parsed from texts such as "1h30m", ".5s" or "-2.5ms" and printed as "1h30m0s", "1.5ms"
// or "0s". Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

using Duration = std::chrono::nanoseconds;

// Reads a duration text: an optional sign and one or more terms, each a decimal number with
// an optional fraction (".5", "1.", "1.5") directly followed by a unit (ns, us, µs, μs, ms,
// s, m, h). "0" needs no unit. No white space is allowed anywhere. Returns nothing when the
// text breaks a rule or its total lies outside the signed 64-bit nanosecond range.
std::optional<Duration> parseDuration(std::string_view text);

// Prints a duration as hours, minutes and seconds ("1h0m0s", "2m30s", "2.5s"), or with one
// unit below a second ("150ms", "1.5µs", "3ns"); zero prints as "0s".
std::string formatDuration(Duration d);

// Rounds to the nearest whole second, halves away from zero; saturates at the range ends.
Duration roundToSecond(Duration d);

// Now in nanoseconds on the monotonic clock (steady_clock: counted from an arbitrary start,
// about the boot). For measuring elapsed time only, as the idle checks do: a step of the
// wall clock (NTP, a resumed virtual machine) must not stop an engine or end the bridge
// early. Never a time of day; the session registry's connectedAt is the one wall-clock time.
std::int64_t nowNS();

}  // namespace corvane
