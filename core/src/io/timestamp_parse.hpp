// Reading RFC 3339 date-time text into a UTC instant.
#pragma once

#include <cstdint>
#include <string_view>

#include "io/record.hpp"

namespace tavrel::io {

// Accepts "YYYY-MM-DD", a separator ("T", "t" or a space), "hh:mm:ss" with an optional fraction (digits
// beyond the ninth are dropped) and an offset ("Z", "z", "UTC" in any letter case, or "+hh:mm" / "-hh:mm",
// the colon optional); nothing may follow. The result is the instant in UTC. Refusals are IoFailure with
// one of: "premature end of input", "input contains invalid characters", "trailing input", "input is out
// of range" (a field outside its range, a day the month does not have, second 60).
// The strict form is the record file's: no "UTC" offset, the offset's colon required, second 60 taken.
enum class TimestampForm { Lenient, Strict };
UtcTime parse_timestamp(std::string_view text, TimestampForm form = TimestampForm::Lenient);

// Calendar helpers of the proleptic Gregorian calendar: leap years, and the days since 1970-01-01.
bool leap(std::int64_t year);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace tavrel::io
