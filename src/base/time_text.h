// Text forms of durations and times used in messages, log lines and rows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base {

// Duration text: "2m3.51s", "1h0m5s", "0s"; below one second a single unit: "1.5ms", "250µs", "12ns".
std::string FormatDuration(std::chrono::nanoseconds d);

using SystemTime = std::chrono::system_clock::time_point;

// Log stamp: local time, whole seconds, numeric offset ("2025-06-22T18:19:32+02:00", zero as "+00:00").
std::string FormatLogTime(SystemTime t);
// RFC 3339 in UTC with whole seconds and "Z" ("2025-06-22T16:19:32Z").
std::string FormatUTCSeconds(SystemTime t);
// Store text written by the agent: local time, fraction trimmed, numeric offset
// ("2025-06-22 18:19:32.123+02:00").
std::string FormatStoreTime(SystemTime t);
// RFC 3339 with up to 9 fraction digits; "Z" for a zero offset, else the local offset.
std::string FormatRFC3339(SystemTime t);
// Reads the store forms, their "T" variants and SQLite's "YYYY-MM-DD HH:MM:SS" (UTC). No value for
// a date or time that does not exist ("2025-02-30", "24:00:00", second 60, offset "+24:00") or that
// lies outside the clock's range (about 1678 to 2262).
std::optional<SystemTime> ParseTime(std::string_view text);

}  // namespace corvane::base
