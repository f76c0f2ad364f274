// Civil conversions use the days-from-civil algorithm over 400-year eras,
// which is exact for the proleptic Gregorian calendar and needs no tables.
#include "time/time.h"

#include <ctime>


namespace tarnvale {

namespace {

// Seconds since the epoch split into a day number by floor_div and a second of that day from 0 to
// 86399.
constexpr int64_t kSecsPerDay = 86400;
constexpr uint32_t kNanosPerSec = 1'000'000'000;

// Rounds toward negative infinity, where C++ division truncates toward zero. For a = -1 and b =
// 86400, the quotient 0 has a nonzero remainder and opposite signs, so it becomes -1. That places
// one second before the epoch on day -1 at second 86399.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Out-of-range inputs never come from the checked functions; clamping them
// keeps every conversion defined instead of producing a five-digit year.
UtcTime clamp(UtcTime t) {
  if (t.secs < kMinUtcSecs) t.secs = kMinUtcSecs;
  if (t.secs > kMaxUtcSecs) t.secs = kMaxUtcSecs;
  // nanos is unsigned, so only its upper bound needs a check.
  if (t.nanos >= kNanosPerSec) t.nanos = kNanosPerSec - 1;
  return t;
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil, with z counting days from 1970-01-01. Months are numbered from March
// inside the computation, and m <= 2 moves January and February into the next civil year. Trace z
// = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1 and year 369 + 1600
// + 1 = 1970.
CivilDate civil_from_days(int64_t z) {
  z += 719468;
  // Floors the division for negative z, so days before the era origin fall into the era below
  // rather than era 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Writes the two decimal digits of v; every caller passes a value below 100.
inline void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

constexpr char kPrematureEnd[] = "premature end of input";
constexpr char kInvalid[] = "input contains invalid characters";
constexpr char kOutOfRange[] = "input is out of range";
constexpr char kTrailing[] = "trailing input";

// A cursor over the text; every reader reports the first fault it meets.
struct Reader {
  std::string_view s;
  // Index of the next unread byte. It never passes s.size(), because every reader checks the
  // remaining length before advancing.
  size_t pos = 0;

  bool at_end() const { return pos >= s.size(); }

  // Exactly `width` digits. Too few bytes left is a short input, whatever
  // they are.
  Result<unsigned> digits(size_t width) {
    // The subtraction cannot wrap, since pos <= s.size(), and pos is left unchanged on any
    // failure. "2024-0" with one byte left for a two-digit month is a premature end even though
    // that byte is a digit, while "2024-0x" has invalid characters.
    if (s.size() - pos < width) return Err(kPrematureEnd);
    unsigned v = 0;
    for (size_t i = 0; i < width; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return Err(kInvalid);
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos += width;
    return v;
  }

  Status literal(char c) {
    if (at_end()) return Err(kPrematureEnd);
    if (s[pos] != c) return Err(kInvalid);
    ++pos;
    return {};
  }

  // Digits first, range second: "13" as a month reads as a number and then fails as out of range,
  // whereas "1a" fails as invalid characters.
  Result<unsigned> field(size_t width, unsigned lo, unsigned hi) {
    auto v = digits(width);
    if (!v) return v;
    if (*v < lo || *v > hi) return Err(kOutOfRange);
    return v;
  }
};

// year is never range-checked on reading. 0000 reaches to_instant and is judged only there, after
// the offset has been applied.
struct Fields {
  unsigned year = 0, month = 0, day = 0;
  unsigned hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
};

// Turns read fields, already in their ranges, into an instant; the date
// must exist and the result must lie inside the supported years. A second
// of 60 is a leap second, the same instant as the next minute's :00.
Result<UtcTime> to_instant(const Fields& f, int64_t offset_secs) {
  // The reader checked day only against 1..31. Here 2023-02-29 fails as out of range, while
  // 2024-02-29 passes.
  if (f.day > days_in_month(static_cast<int32_t>(f.year), f.month)) return Err(kOutOfRange);
  const int64_t days = days_from_civil(static_cast<int32_t>(f.year), f.month, f.day);
  // The offset is subtracted, so 10:00:00+02:00 becomes 08:00:00 UTC. A second of 60 at 23:59:60
  // lands on the next day's 00:00:00, and the range test can therefore refuse
  // 9999-12-31T23:59:60Z.
  const int64_t secs = days * kSecsPerDay + f.hour * 3600 + f.minute * 60 + f.second - offset_secs;
  if (secs < kMinUtcSecs || secs > kMaxUtcSecs) return Err(kOutOfRange);
  return UtcTime{secs, f.nanos};
}

}  // namespace

UtcTime utc_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Clamped so that a clock reading outside years 0001 to 9999 still formats as four digits.
  return clamp(UtcTime{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)});
}

std::string format_timestamp(UtcTime t) {
  t = clamp(t);
  // After the clamp, 1 <= year <= 9999, so the unsigned cast and the four fixed digit places are
  // always enough. buf needs at most 19 + 10 + 6 = 35 bytes.
  const int64_t days = floor_div(t.secs, kSecsPerDay);
  const auto sod = static_cast<unsigned>(t.secs - days * kSecsPerDay);
  const CivilDate d = civil_from_days(days);
  const auto y = static_cast<unsigned>(d.year);

  char buf[40];
  buf[0] = static_cast<char>('0' + y / 1000);
  buf[1] = static_cast<char>('0' + y / 100 % 10);
  put2(buf + 2, y % 100);
  buf[4] = '-';
  put2(buf + 5, d.month);
  buf[7] = '-';
  put2(buf + 8, d.day);
  buf[10] = 'T';
  put2(buf + 11, sod / 3600);
  buf[13] = ':';
  put2(buf + 14, sod / 60 % 60);
  buf[16] = ':';
  put2(buf + 17, sod % 60);
  char* p = buf + 19;
  // Trailing zeros are dropped in groups of three. 5'000'000 ns gives frac 5 with width 3, written
  // right to left as ".005", and 123'456'000 gives ".123456".
  if (t.nanos != 0) {
    uint32_t frac = t.nanos;
    int width = 9;
    if (frac % 1'000'000 == 0) {
      frac /= 1'000'000;
      width = 3;
    } else if (frac % 1'000 == 0) {
      frac /= 1'000;
      width = 6;
    }
    *p = '.';
    for (int i = width; i > 0; --i) {
      p[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p += width + 1;
  }
  // The offset is always written as +00:00, never as Z.
  const char tail[] = "+00:00";
  for (int i = 0; i < 6; ++i) *p++ = tail[i];
  return std::string(buf, static_cast<size_t>(p - buf));
}

std::string now_rfc3339() { return format_timestamp(utc_now()); }

std::optional<UtcTime> add_seconds(UtcTime t, int64_t seconds) {
  int64_t secs = 0;
  // int64 overflow is refused before the range test, since a wrapped sum could fall back inside
  // the range.
  if (__builtin_add_overflow(t.secs, seconds, &secs)) return std::nullopt;
  if (secs < kMinUtcSecs || secs > kMaxUtcSecs) return std::nullopt;
  return UtcTime{secs, t.nanos};
}

std::optional<UtcTime> add_millis(UtcTime t, int64_t millis) {
  // Splits millis into whole seconds and a remainder in 0..999 by flooring. -1 ms gives whole -1
  // and rest 999, so the nanos grow by 999'000'000, and any carry past one second moves into secs.
  int64_t whole = millis / 1000;
  int64_t rest = millis % 1000;
  if (rest < 0) {
    rest += 1000;
    --whole;
  }
  const auto rest_ms = static_cast<uint64_t>(rest);
  // For a normalized t this is at most 999'999'999 + 999'000'000, so the carry nanos /
  // kNanosPerSec is 0 or 1.
  const uint64_t nanos = uint64_t{t.nanos} + rest_ms * 1'000'000;
  int64_t secs = 0;
  if (__builtin_add_overflow(whole, static_cast<int64_t>(nanos / kNanosPerSec), &secs)) {
    return std::nullopt;
  }
  auto r = add_seconds(UtcTime{t.secs, 0}, secs);
  if (!r) return std::nullopt;
  // nanos are set only after add_seconds has passed the range check on the whole seconds.
  r->nanos = static_cast<uint32_t>(nanos % kNanosPerSec);
  return r;
}

CivilTime to_civil(UtcTime t) {
  t = clamp(t);
  const int64_t days = floor_div(t.secs, kSecsPerDay);
  const auto sod = static_cast<uint32_t>(t.secs - days * kSecsPerDay);
  const CivilDate d = civil_from_days(days);
  CivilTime c;
  c.year = static_cast<int32_t>(d.year);
  c.month = d.month;
  c.day = d.day;
  c.hour = sod / 3600;
  c.minute = sod / 60 % 60;
  c.second = sod % 60;
  c.nanos = t.nanos;
  return c;
}

std::optional<UtcTime> from_civil(const CivilTime& c) {
  // Unlike the text parsers, second 60 is refused here. Any valid fields in years 1 to 9999 give
  // seconds inside the supported range, so no range test follows.
  if (c.year < 1 || c.year > 9999 || c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > days_in_month(c.year, c.month) || c.hour > 23 || c.minute > 59 ||
      c.second > 59 || c.nanos >= kNanosPerSec) {
    return std::nullopt;
  }
  const int64_t secs = days_from_civil(c.year, c.month, c.day) * kSecsPerDay +
                       c.hour * 3600 + c.minute * 60 + c.second;
  return UtcTime{secs, c.nanos};
}

unsigned weekday_of(UtcTime t) {
  // C++ % keeps the sign of days, giving -6..6. Adding 11 makes it positive and maps day 0 to 4,
  // Thursday, while day -1 gives 3, Wednesday.
  const int64_t days = floor_div(clamp(t).secs, kSecsPerDay);
  // 1970-01-01 was a Thursday.
  return static_cast<unsigned>((days % 7 + 11) % 7);
}

// Does no validation. January and February count as the last months of the previous year, so y is
// lowered by one for them; 1970-01-01 gives 0.
int64_t days_from_civil(int32_t year, unsigned month, unsigned day) {
  const int64_t m = month;
  const int64_t y = int64_t{year} - (m <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + int64_t{day} - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

unsigned days_in_month(int32_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside 1 to 12 gives 0, so any day then fails the callers' day <= days_in_month
  // tests.
  if (m < 1 || m > 12) return 0;
  return (m == 2 && is_leap(y)) ? 29 : kDays[m - 1];
}

// The first fault of a reader ends the parse with its text.
#define TV_READ(dst, expr)           \
  do {                               \
    auto v_ = (expr);                \
    if (!v_) return Err(v_.error()); \
    dst = *v_;                       \
  } while (0)
#define TV_EXPECT(expr)              \
  do {                               \
    auto s_ = (expr);                \
    if (!s_) return Err(s_.error()); \
  } while (0)

// Fields are read in a fixed order and the first fault ends the parse, so "2024-13-45" reports the
// month as out of range.
Result<UtcTime> parse_rfc3339(std::string_view text) {
  Reader r{text};
  Fields f;

  TV_READ(f.year, r.digits(4));
  TV_EXPECT(r.literal('-'));
  TV_READ(f.month, r.field(2, 1, 12));
  TV_EXPECT(r.literal('-'));
  TV_READ(f.day, r.field(2, 1, 31));
  if (r.at_end()) return Err(kPrematureEnd);
  const char sep = text[r.pos];
  // Accepts 'T', 't' or a space between the date and the time.
  if (sep != 'T' && sep != 't' && sep != ' ') return Err(kInvalid);
  ++r.pos;
  TV_READ(f.hour, r.field(2, 0, 23));
  TV_EXPECT(r.literal(':'));
  TV_READ(f.minute, r.field(2, 0, 59));
  TV_EXPECT(r.literal(':'));
  TV_READ(f.second, r.field(2, 0, 60));

  // The fraction is optional. Digits past the ninth are consumed but dropped, which truncates the
  // value rather than rounding it.
  if (!r.at_end() && text[r.pos] == '.') {
    ++r.pos;
    if (r.at_end()) return Err(kPrematureEnd);
    size_t n = 0;
    uint32_t frac = 0;
    while (!r.at_end() && text[r.pos] >= '0' && text[r.pos] <= '9') {
      if (n < 9) {
        frac = frac * 10 + static_cast<uint32_t>(text[r.pos] - '0');
        ++n;
      }
      ++r.pos;
    }
    if (n == 0) return Err(kInvalid);
    // Pads to nanoseconds: ".5" gives frac 5 with n at 1, and eight multiplications make
    // 500'000'000.
    for (; n < 9; ++n) frac *= 10;
    f.nanos = frac;
  }

  int64_t offset = 0;
  // An offset is required, so "2024-01-01T00:00:00" without one is a premature end.
  if (r.at_end()) return Err(kPrematureEnd);
  const char z = text[r.pos];
  if (z == 'Z' || z == 'z') {
    ++r.pos;
  } else if (z == '+' || z == '-') {
    ++r.pos;
    unsigned oh = 0, om = 0;
    // The hours are read with digits() and checked only after the minutes, so "+24:00" fails as
    // out of range once ":00" has been read.
    TV_READ(oh, r.digits(2));
    TV_EXPECT(r.literal(':'));
    TV_READ(om, r.field(2, 0, 59));
    if (oh > 23) return Err(kOutOfRange);
    offset = (int64_t{oh} * 60 + om) * 60;
    // A negative offset is added back in to_instant, so 10:00:00-05:00 becomes 15:00:00 UTC.
    if (z == '-') offset = -offset;
  } else {
    return Err(kInvalid);
  }
  if (!r.at_end()) return Err(kTrailing);
  return to_instant(f, offset);
}

// Fixed widths with an uppercase 'T' and no offset or fraction. "20240131T235960" becomes
// 2024-02-01T00:00:00Z through the leap-second step.
Result<UtcTime> parse_compact_utc(std::string_view text) {
  Reader r{text};
  Fields f;
  TV_READ(f.year, r.digits(4));
  TV_READ(f.month, r.field(2, 1, 12));
  TV_READ(f.day, r.field(2, 1, 31));
  TV_EXPECT(r.literal('T'));
  TV_READ(f.hour, r.field(2, 0, 23));
  TV_READ(f.minute, r.field(2, 0, 59));
  TV_READ(f.second, r.field(2, 0, 60));
  if (!r.at_end()) return Err(kTrailing);
  return to_instant(f, 0);
}

#undef TV_READ
#undef TV_EXPECT

}  // namespace tarnvale
