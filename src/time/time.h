// UTC instants over the years 0001 to 9999, the timestamp text every table
// holds, checked arithmetic and an RFC 3339 reader. Timestamps are compared
// as text in SQL, so the text must always sort as time: hence the fixed
// four-digit year range instead of the nanosecond clock type.
#ifndef TARNVALE_TIME_TIME_H_
#define TARNVALE_TIME_TIME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarnvale {

struct UtcTime {
  int64_t secs = 0;    // seconds since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;  // 0 .. 999'999'999
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z.
inline constexpr int64_t kMinUtcSecs = -62135596800;
inline constexpr int64_t kMaxUtcSecs = 253402300799;

struct CivilTime {
  int32_t year = 1970;
  uint32_t month = 1;   // 1..12
  uint32_t day = 1;     // 1..31
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
  uint32_t nanos = 0;
};

// The wall clock, in UTC.
UtcTime utc_now();

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": no fraction when the
// nanoseconds are zero, 3 digits for whole milliseconds, 6 for whole
// microseconds, else 9.
std::string format_timestamp(UtcTime t);

// The wall clock as timestamp text.
std::string now_rfc3339();

// Checked arithmetic: empty when the result leaves the supported range.
std::optional<UtcTime> add_seconds(UtcTime t, int64_t seconds);
std::optional<UtcTime> add_millis(UtcTime t, int64_t millis);

// Calendar conversion (proleptic Gregorian, UTC).
CivilTime to_civil(UtcTime t);
// Empty when the fields do not name a valid time inside the range.
std::optional<UtcTime> from_civil(const CivilTime& c);
// 0 = Sunday .. 6 = Saturday.
unsigned weekday_of(UtcTime t);
int64_t days_from_civil(int32_t y, unsigned m, unsigned d);
unsigned days_in_month(int32_t y, unsigned m);

// RFC 3339 with any offset ("Z", "z", "+HH:MM", "-HH:MM"), converted to UTC.
// Errors are the date-time reader's texts: "premature end of input",
// "input contains invalid characters", "input is out of range",
// "trailing input", "no possible date and time matching input", ...
Result<UtcTime> parse_rfc3339(std::string_view text);

// The pattern "%Y%m%dT%H%M%S" read as a UTC time, with the same texts.
Result<UtcTime> parse_compact_utc(std::string_view text);

}  // namespace tarnvale

#endif  // TARNVALE_TIME_TIME_H_
