#include "time/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>

namespace tarnvale {
namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

TEST(FormatTimestamp, FractionWidthsAndRangeEnds) {
  struct Case {
    UtcTime t;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{0, 500'000'000}, "1970-01-01T00:00:00.500+00:00"},
      {{0, 120'000'000}, "1970-01-01T00:00:00.120+00:00"},
      {{0, 123'000}, "1970-01-01T00:00:00.000123+00:00"},
      {{0, 100'000'100}, "1970-01-01T00:00:00.100000100+00:00"},
      {{0, 1}, "1970-01-01T00:00:00.000000001+00:00"},
      {{-1, 0}, "1969-12-31T23:59:59+00:00"},
      {{951782400, 0}, "2000-02-29T00:00:00+00:00"},
      {{1714557600, 0}, "2024-05-01T10:00:00+00:00"},
      {{kMinUtcSecs, 0}, "0001-01-01T00:00:00+00:00"},
      {{kMaxUtcSecs, 999'999'999}, "9999-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.t), c.text) << c.text;
}

TEST(FormatTimestamp, RoundTripsThroughTheReader) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> secs(kMinUtcSecs, kMaxUtcSecs);
  std::uniform_int_distribution<uint32_t> nanos(0, 999'999'999);
  for (int i = 0; i < 20000; ++i) {
    uint32_t n = nanos(rng);
    if (i % 4 == 1) n -= n % 1'000'000;
    if (i % 4 == 2) n -= n % 1'000;
    if (i % 4 == 3) n = 0;
    const UtcTime t{secs(rng), n};
    const std::string text = format_timestamp(t);
    auto back = parse_rfc3339(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, t) << text;
  }
}

TEST(ParseRfc3339, ReadsOffsetsAndFractions) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00.5+02:00", "2024-05-01T10:00:00.500+00:00"},
      {"2024-05-01t12:00:00z", "2024-05-01T12:00:00+00:00"},
      {"2024-05-01 12:00:00Z", "2024-05-01T12:00:00+00:00"},
      {"2024-05-01T12:00:00-05:30", "2024-05-01T17:30:00+00:00"},
      {"2024-05-01T12:00:00-00:00", "2024-05-01T12:00:00+00:00"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00+00:00"},
      {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00+00:00"},
      {"2024-05-01T12:00:00.000Z", "2024-05-01T12:00:00+00:00"},
      {"2024-05-01T12:00:00.000120Z", "2024-05-01T12:00:00.000120+00:00"},
      // Only nine digits count; the rest are read and dropped.
      {"2024-05-01T12:00:00.1234567891234Z", "2024-05-01T12:00:00.123456789+00:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
      // Year 0 is readable; only the UTC result must lie inside the range.
      {"0000-12-31T23:00:00-02:00", "0001-01-01T01:00:00+00:00"},
      {"9999-12-31T23:00:00-00:59", "9999-12-31T23:59:00+00:00"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error();
    EXPECT_EQ(format_timestamp(*t), c.out) << c.in;
  }
}

// A second of 60 is taken as a leap second: 59 seconds plus one whole
// second, which is the same instant as the next minute's :00.
TEST(ParseRfc3339, LeapSecondFoldsIntoTheNextMinute) {
  EXPECT_EQ(*parse_rfc3339("2016-12-31T23:59:60Z"), *parse_rfc3339("2017-01-01T00:00:00Z"));
  EXPECT_EQ(format_timestamp(*parse_rfc3339("2016-12-31T23:59:60.25Z")),
            "2017-01-01T00:00:00.250+00:00");
  EXPECT_EQ(*parse_rfc3339("2024-05-01T12:30:60+01:00"), *parse_rfc3339("2024-05-01T11:31:00Z"));
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:60Z").error(), "input is out of range");
}

TEST(ParseRfc3339, ErrorTexts) {
  const char* kEnd = "premature end of input";
  const char* kInv = "input contains invalid characters";
  const char* kRange = "input is out of range";
  const char* kTrail = "trailing input";
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"", kEnd},
      {"2024", kEnd},
      {"2024-05-01", kEnd},
      {"2024-05-01T12:00", kEnd},
      {"2024-05-01T12:00:00", kEnd},
      {"2024-05-01T12:00:00.", kEnd},
      {"2024-05-01T12:00:00.5", kEnd},
      {"2024-05-01T12:00:00+02", kEnd},
      {"2024-05-01T12:00:00+02:0", kEnd},
      {"2024-05-01T12:00:00+24", kEnd},
      {"2024/05/01T12:00:00Z", kInv},
      {"2024-O5-01T12:00:00Z", kInv},
      {"24-05-01T12:00:00Z", kInv},
      {"12024-05-01T12:00:00Z", kInv},
      {"2024-5-01T12:00:00Z", kInv},
      {"2024-05-01X12:00:00Z", kInv},
      {"2024-05-01T12.00:00Z", kInv},
      {"2024-05-01T12:00:00.Z", kInv},
      {"2024-05-01T12:00:00 Z", kInv},
      {"2024-05-01T12:00:00+0200", kInv},
      {"2024-05-01T12:00:00UTC", kInv},
      {"2024-13-01T12:00:00Z", kRange},
      {"2024-00-01T12:00:00Z", kRange},
      {"2024-05-32T12:00:00Z", kRange},
      {"2024-05-00T12:00:00Z", kRange},
      {"2024-05-01T24:00:00Z", kRange},
      {"2024-05-01T12:60:00Z", kRange},
      {"2024-05-01T12:00:61Z", kRange},
      {"2024-05-01T12:00:00+24:00", kRange},
      {"2024-05-01T12:00:00+02:60", kRange},
      {"2023-02-29T12:00:00Z", kRange},
      {"2024-02-30T12:00:00Z", kRange},
      {"2024-04-31T12:00:00Z", kRange},
      {"0000-01-01T00:00:00Z", kRange},
      {"0001-01-01T00:30:00+01:00", kRange},
      {"9999-12-31T23:59:59-00:01", kRange},
      {"2024-05-01T12:00:00Zx", kTrail},
      {"2024-05-01T12:00:00+02:00 ", kTrail},
      // Fields are checked as they are read, the date as a whole only at
      // the end.
      {"2024-13-01T12:00:00Zx", kRange},
      {"2024-02-30T12:00:00Zx", kTrail},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error(), c.error) << c.in;
  }
}

TEST(ParseCompactUtc, ReadsAndRejects) {
  EXPECT_EQ(format_timestamp(*parse_compact_utc("20250101T000000")), "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(format_timestamp(*parse_compact_utc("20240229T235959")), "2024-02-29T23:59:59+00:00");
  EXPECT_EQ(*parse_compact_utc("20161231T235960"), *parse_rfc3339("2017-01-01T00:00:00Z"));
  EXPECT_EQ(*parse_compact_utc("20250101T000000"), *parse_rfc3339("2025-01-01T02:00:00+02:00"));

  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"", "premature end of input"},
      {"20250101", "premature end of input"},
      {"20250101T0000", "premature end of input"},
      {"20250101T000000z", "trailing input"},
      {"20250101T000000Z", "trailing input"},
      {"2025O101T000000", "input contains invalid characters"},
      {"20250101X000000", "input contains invalid characters"},
      {"20250101t000000", "input contains invalid characters"},
      {"2025-01-01T00:00:00", "input contains invalid characters"},
      {"20251301T000000", "input is out of range"},
      {"20250230T000000", "input is out of range"},
      {"20250101T240000", "input is out of range"},
      {"20250101T006000", "input is out of range"},
      {"20250101T000061", "input is out of range"},
      {"00000101T000000", "input is out of range"},
  };
  for (const auto& c : cases) {
    auto t = parse_compact_utc(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error(), c.error) << c.in;
  }
}

TEST(CheckedAddition, StaysInsideTheRange) {
  const UtcTime max{kMaxUtcSecs, 5};
  const UtcTime min{kMinUtcSecs, 5};
  EXPECT_EQ(add_seconds(max, 0), max);
  EXPECT_EQ(add_seconds(max, -1), (UtcTime{kMaxUtcSecs - 1, 5}));
  EXPECT_EQ(add_seconds(max, 1), std::nullopt);
  EXPECT_EQ(add_seconds(min, -1), std::nullopt);
  EXPECT_EQ(add_seconds(min, kMaxUtcSecs - kMinUtcSecs), (UtcTime{kMaxUtcSecs, 5}));
  EXPECT_EQ(add_seconds(UtcTime{0, 0}, kI64Max), std::nullopt);
  EXPECT_EQ(add_seconds(UtcTime{-1, 0}, kI64Min), std::nullopt);
  EXPECT_EQ(add_seconds(UtcTime{kI64Max, 0}, 1), std::nullopt);
  EXPECT_EQ(add_seconds(UtcTime{kI64Max, 0}, kI64Min), (UtcTime{-1, 0}));

  EXPECT_EQ(add_millis(UtcTime{0, 999'000'000}, 1), (UtcTime{1, 0}));
  EXPECT_EQ(add_millis(UtcTime{0, 0}, -1), (UtcTime{-1, 999'000'000}));
  EXPECT_EQ(add_millis(UtcTime{0, 1}, -1001), (UtcTime{-2, 999'000'001}));
  EXPECT_EQ(add_millis(UtcTime{10, 0}, 2500), (UtcTime{12, 500'000'000}));
  EXPECT_EQ(add_millis(UtcTime{kMaxUtcSecs, 998'000'000}, 1),
            (UtcTime{kMaxUtcSecs, 999'000'000}));
  EXPECT_EQ(add_millis(UtcTime{kMaxUtcSecs, 999'000'000}, 1), std::nullopt);
  EXPECT_EQ(add_millis(UtcTime{kMinUtcSecs, 500'000'000}, -500), (UtcTime{kMinUtcSecs, 0}));
  EXPECT_EQ(add_millis(UtcTime{kMinUtcSecs, 0}, -1), std::nullopt);
  EXPECT_EQ(add_millis(UtcTime{0, 0}, kI64Max), std::nullopt);
  EXPECT_EQ(add_millis(UtcTime{0, 0}, kI64Min), std::nullopt);
}

TEST(Civil, AgreesWithTheStandardCalendar) {
  using namespace std::chrono;
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int64_t> secs(kMinUtcSecs, kMaxUtcSecs);
  for (int i = 0; i < 20000; ++i) {
    const UtcTime t{secs(rng), 42};
    const sys_seconds tp{seconds{t.secs}};
    const sys_days day = floor<days>(tp);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{tp - day};
    const CivilTime c = to_civil(t);
    ASSERT_EQ(c.year, int{ymd.year()});
    ASSERT_EQ(c.month, unsigned{ymd.month()});
    ASSERT_EQ(c.day, unsigned{ymd.day()});
    ASSERT_EQ(c.hour, static_cast<uint32_t>(hms.hours().count()));
    ASSERT_EQ(c.minute, static_cast<uint32_t>(hms.minutes().count()));
    ASSERT_EQ(c.second, static_cast<uint32_t>(hms.seconds().count()));
    ASSERT_EQ(c.nanos, 42u);
    ASSERT_EQ(weekday_of(t), weekday{day}.c_encoding());
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), day.time_since_epoch().count());
    ASSERT_EQ(from_civil(c), t);
  }
}

TEST(Civil, RejectsFieldsThatNameNoTime) {
  EXPECT_EQ(days_in_month(2000, 2), 29u);
  EXPECT_EQ(days_in_month(2100, 2), 28u);
  EXPECT_EQ(days_in_month(2024, 2), 29u);
  EXPECT_EQ(days_in_month(2023, 2), 28u);
  EXPECT_EQ(days_in_month(2023, 4), 30u);
  EXPECT_EQ(days_in_month(2023, 13), 0u);
  EXPECT_EQ(weekday_of(UtcTime{0, 0}), 4u);  // a Thursday

  const CivilTime ok{2024, 2, 29, 23, 59, 59, 999'999'999};
  EXPECT_TRUE(from_civil(ok).has_value());
  auto with = [&](auto change) {
    CivilTime c = ok;
    change(c);
    return from_civil(c);
  };
  EXPECT_FALSE(with([](CivilTime& c) { c.year = 2023; }));
  EXPECT_FALSE(with([](CivilTime& c) { c.year = 0; }));
  EXPECT_FALSE(with([](CivilTime& c) { c.year = 10000; }));
  EXPECT_FALSE(with([](CivilTime& c) { c.month = 13; }));
  EXPECT_FALSE(with([](CivilTime& c) { c.day = 0; }));
  EXPECT_FALSE(with([](CivilTime& c) { c.hour = 24; }));
  EXPECT_FALSE(with([](CivilTime& c) { c.minute = 60; }));
  EXPECT_FALSE(with([](CivilTime& c) { c.second = 60; }));
  EXPECT_FALSE(with([](CivilTime& c) { c.nanos = 1'000'000'000; }));
}

TEST(Clock, NowIsPlausibleTimestampText) {
  const UtcTime now = utc_now();
  EXPECT_GT(now.secs, 1'700'000'000);  // after 2023
  EXPECT_LT(now.nanos, 1'000'000'000u);
  auto back = parse_rfc3339(now_rfc3339());
  ASSERT_TRUE(back.has_value());
  EXPECT_GE(*back, now);
}

}  // namespace
}  // namespace tarnvale
