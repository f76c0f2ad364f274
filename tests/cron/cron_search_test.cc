/*
 * Tests next_cron_occurrence, which returns the first schedule match strictly after a given
 * instant or nothing. It is checked against fixed expectations and against an independent
 * brute-force walk. The fixed table covers carries between levels, leap days, both day fields
 * having to match, and the 1970 to 2100 bounds. BruteForce precomputes a table of the allowed
 * seconds of a day and walks calendar days with std::chrono. The randomized test builds schedules
 * with random_set and requires both searches to agree, including a second search from each
 * occurrence found.
 */
#include <gtest/gtest.h>

#include "support/time_at.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

#include "cron/cron.h"

namespace tarnvale {
namespace {

// Floors to midnight UTC for negative seconds too: the double modulo maps C++'s negative remainder
// into 0..86399. For example, -1 gives (-1 + 86400) % 86400 = 86399 and floors to -86400.
int64_t floor_to_day(int64_t secs) { return secs - ((secs % 86400) + 86400) % 86400; }

// A parse failure comes back in angle brackets rather than aborting, so a bad expression shows up
// in the compared value.
std::string next_text(const std::string& expr, UtcTime after) {
  auto s = parse_cron_schedule(expr);
  if (!s) return "<" + cron_error_text(s.error()) + ">";
  auto next = next_cron_occurrence(*s, after);
  return next ? format_timestamp(*next) : "absent";
}

TEST(CronNext, FixedCases) {
  struct Case {
    const char* expr;
    const char* after;
    const char* next;
  };
  // Every match must be strictly later than after, so "0 30 9 * * *" from exactly 09:30:00 goes to
  // the next day. Day of week 2 is Monday: from Wednesday 2025-01-01 it lands on 2025-01-06.
  const Case cases[] = {
      {"0 30 9 * * *", "2025-01-01T09:30:00Z", "2025-01-02T09:30:00+00:00"},
      {"0 30 9 * * *", "2025-01-01T09:29:59.999Z", "2025-01-01T09:30:00+00:00"},
      {"* * * * * *", "2025-01-01T10:00:00.5Z", "2025-01-01T10:00:01+00:00"},
      // Carries across every level.
      {"* * * * * *", "2025-01-01T10:00:59Z", "2025-01-01T10:01:00+00:00"},
      {"* * * * * *", "2025-01-01T10:59:59Z", "2025-01-01T11:00:00+00:00"},
      {"* * * * * *", "2025-01-31T23:59:59Z", "2025-02-01T00:00:00+00:00"},
      {"* * * * * *", "2024-02-28T23:59:59Z", "2024-02-29T00:00:00+00:00"},
      {"* * * * * *", "2025-12-31T23:59:59.999999999Z", "2026-01-01T00:00:00+00:00"},
      {"0 0 0 * * *", "2024-12-31T23:59:59Z", "2025-01-01T00:00:00+00:00"},
      {"30 * * * * *", "2025-01-01T10:00:30Z", "2025-01-01T10:01:30+00:00"},
      {"0 15 * * * *", "2025-01-01T10:15:00Z", "2025-01-01T11:15:00+00:00"},
      {"0 0 12 * * *", "2025-01-01T12:00:00Z", "2025-01-02T12:00:00+00:00"},
      {"0 0 0 1 * *", "2025-01-15T00:00:00Z", "2025-02-01T00:00:00+00:00"},
      {"0 0 0 1 1 *", "2025-01-01T00:00:00Z", "2026-01-01T00:00:00+00:00"},
      // Once a level leaves the start's value the levels below restart.
      {"10 20 * * * *", "2025-01-01T10:25:00Z", "2025-01-01T11:20:10+00:00"},
      {"5,50 * * * * *", "2025-01-01T10:00:45Z", "2025-01-01T10:00:50+00:00"},
      {"5,50 * * * * *", "2025-01-01T10:00:55Z", "2025-01-01T10:01:05+00:00"},
      {"0 0 9 * * *", "2025-01-31T10:00:00Z", "2025-02-01T09:00:00+00:00"},
      // Leap days, and months without the day.
      {"0 0 0 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00+00:00"},
      {"0 0 0 29 2 *", "1965-01-01T00:00:00Z", "1972-02-29T00:00:00+00:00"},
      {"0 0 0 29 2 * 2100", "2000-01-01T00:00:00Z", "absent"},
      {"0 0 0 29 2 * 2096,2100", "2000-03-01T00:00:00Z", "2096-02-29T00:00:00+00:00"},
      {"0 0 0 31 * *", "2025-04-01T00:00:00Z", "2025-05-31T00:00:00+00:00"},
      {"0 0 0 31 2 *", "2025-01-01T00:00:00Z", "absent"},
      {"0 0 0 30 2 *", "1970-01-01T00:00:00Z", "absent"},
      // Day of month and day of week must both match.
      {"0 0 0 13 * 6", "2025-01-01T00:00:00Z", "2025-06-13T00:00:00+00:00"},
      {"0 0 0 1 * MON", "2025-01-01T00:00:00Z", "2025-09-01T00:00:00+00:00"},
      {"0 0 0 * * 2", "2025-01-01T00:00:00Z", "2025-01-06T00:00:00+00:00"},
      {"@weekly", "2025-01-01T00:00:00Z", "2025-01-05T00:00:00+00:00"},
      {"0 0 9 * * 4", "2025-01-01T10:00:00Z", "2025-01-08T09:00:00+00:00"},
      {"0 0 9 * * 4", "2025-01-01T08:00:00Z", "2025-01-01T09:00:00+00:00"},
      // The 1970 and 2100 limits.
      {"@yearly", "1960-06-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {"* * * * * *", "0001-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {"0 0 0 1 1 * 2020", "2025-01-01T00:00:00Z", "absent"},
      {"0 0 0 1 1 * 2030-2032", "2031-06-01T00:00:00Z", "2032-01-01T00:00:00+00:00"},
      {"* * * * * *", "2100-12-31T23:59:58Z", "2100-12-31T23:59:59+00:00"},
      {"* * * * * *", "2100-12-31T23:59:59Z", "absent"},
      {"* * * * * *", "2101-01-01T00:00:00Z", "absent"},
      {"* * * * * *", "9999-12-31T23:59:58.5Z", "absent"},
      {"* * * * * *", "9999-12-31T23:59:59.999999999Z", "absent"},
  };
  for (const auto& c : cases) {
    // Expression and start are streamed so a failing row can be identified.
    EXPECT_EQ(next_text(c.expr, at(c.after)), c.next) << c.expr << " after " << c.after;
  }
}

TEST(CronNext, MomentsOutsideTheRangeFindNothing) {
  auto s = parse_cron_schedule("* * * * * *");
  ASSERT_TRUE(s);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // At the int64 extremes there is no room to step a second forward or back, and the answer must
  // be none rather than a wrapped time.
  EXPECT_EQ(next_cron_occurrence(*s, UtcTime{kMax, 999'999'999}), std::nullopt);
  EXPECT_EQ(next_cron_occurrence(*s, UtcTime{kMaxUtcSecs, 0}), std::nullopt);
  EXPECT_EQ(next_cron_occurrence(*s, UtcTime{kMin, 0}), std::nullopt);
  // A start in year 1 lies before the 1970 lower bound, so the first match is the epoch itself,
  // seconds 0.
  EXPECT_EQ(next_cron_occurrence(*s, UtcTime{kMinUtcSecs - 1, 0}),
            (UtcTime{0, 0}));  // the start itself is year 1
}

// An independent answer: walk every day of the allowed years and months
// with the standard calendar, and every second of the first day that fits.
class BruteForce {
 public:
  // Fills time_ok_ once per schedule. Second s is hour s/3600, minute s/60%60 and second s%60, so
  // s = 3725 is checked as 01:02:05.
  explicit BruteForce(const CronFields& f) : f_(f) {
    bool sec[60], min[60], hour[24];
    for (int v = 0; v < 60; ++v) sec[v] = seconds_of(f).contains(v);
    for (int v = 0; v < 60; ++v) min[v] = minutes_of(f).contains(v);
    for (int v = 0; v < 24; ++v) hour[v] = hours_of(f).contains(v);
    for (int s = 0; s < 86400; ++s) time_ok_[s] = hour[s / 3600] && min[s / 60 % 60] && sec[s % 60];
  }

  std::optional<UtcTime> next(UtcTime after) const {
    using namespace std::chrono;
    // The first candidate is one whole second after after.secs, with the nanoseconds dropped,
    // because matches fall on whole seconds and must be strictly later. From 10:00:00.5, the first
    // candidate is 10:00:01.
    const sys_seconds first{seconds{after.secs + 1}};
    const sys_days first_day = floor<days>(first);
    const int first_year = int{year_month_day{first_day}.year()};
    // Years are clamped to 1970..2100, the bounds the fixed table expects.
    for (int y = std::max(1970, first_year); y <= 2100; ++y) {
      if (!years_of(f_).contains(y)) continue;
      for (unsigned m = 1; m <= 12; ++m) {
        if (!months_of(f_).contains(m)) continue;
        const year_month_day_last last{year{y} / month{m} / std::chrono::last};
        // year_month_day_last gives the month's real length, so day 31 never yields a date in a
        // 30-day month, and Feb 29 appears only in leap years.
        for (unsigned d = 1; d <= unsigned{last.day()}; ++d) {
          if (!days_of_month_of(f_).contains(d)) continue;
          const sys_days day{year{y} / month{m} / std::chrono::day{d}};
          // Earlier days of the starting month are passed over; the starting day itself is
          // searched from its own second.
          if (day < first_day) continue;
          // c_encoding gives Sunday as 0, so adding 1 numbers the days 1..7 with Sunday as 1,
          // matching @weekly landing on a Sunday.
          if (!days_of_week_of(f_).contains(weekday{day}.c_encoding() + 1)) continue;
          // On the starting day the walk begins at the candidate's second, so 10:00:01 gives from
          // = 36001; later days start at 0.
          int from = day == first_day ? static_cast<int>((first - day).count()) : 0;
          for (int s = from; s < 86400; ++s) {
            if (time_ok_[s]) return UtcTime{(day.time_since_epoch() + seconds{s}).count(), 0};
          }
        }
      }
    }
    // No matching second through 2100 means none.
    return std::nullopt;
  }

 private:
  // Held by reference: the CronFields passed in must outlive this object, as schedule.fields does
  // within one round.
  const CronFields& f_;
  // One flag per second of the day, held inside the object.
  bool time_ok_[86400];
};

// Out of ten draws, three give absent, two give one value, three give 2 to 5 random values (which
// may repeat), and two give a coin-flip subset of the whole range.
std::optional<CronSet> random_set(std::mt19937& rng, CronUnit unit) {
  const auto& u = cron_unit_info(unit);
  std::uniform_int_distribution<uint32_t> value(u.smallest, u.largest);
  const int mode = std::uniform_int_distribution<int>(0, 9)(rng);
  if (mode < 3) return std::nullopt;
  CronSet set(unit);
  if (mode < 5) {
    set.insert(value(rng));
  } else if (mode < 8) {
    const int n = std::uniform_int_distribution<int>(2, 5)(rng);
    for (int i = 0; i < n; ++i) set.insert(value(rng));
  } else {
    for (uint32_t v = u.smallest; v <= u.largest; ++v) {
      if (rng() % 2) set.insert(v);
    }
    // A coin-flip subset can come out empty, so one value is added and a present set always holds
    // at least one.
    if (set.empty()) set.insert(value(rng));
  }
  return set;
}

TEST(CronNext, AgreesWithADayByDayWalk) {
  using namespace std::chrono;
  // The fixed seed makes every round reproducible.
  std::mt19937 rng(20250101);
  // Starts are drawn from 1965 to 2105, beyond both ends of the 1970 to 2100 window, so searches
  // begin before, inside and after it.
  const int64_t lo = sys_days{1965y / January / 1}.time_since_epoch() / 1s;
  const int64_t hi = sys_days{2105y / December / 31}.time_since_epoch() / 1s;
  std::uniform_int_distribution<int64_t> instant(lo, hi);
  std::uniform_int_distribution<uint32_t> nanos(0, 999'999'999);

  int found = 0, absent = 0;
  for (int round = 0; round < 1500; ++round) {
    CronSchedule schedule;
    CronFields& f = schedule.fields;
    f.seconds = random_set(rng, CronUnit::Seconds);
    f.minutes = random_set(rng, CronUnit::Minutes);
    f.hours = random_set(rng, CronUnit::Hours);
    f.days_of_month = random_set(rng, CronUnit::DaysOfMonth);
    f.months = random_set(rng, CronUnit::Months);
    f.days_of_week = random_set(rng, CronUnit::DaysOfWeek);
    f.years = random_set(rng, CronUnit::Years);
    const BruteForce brute(f);

    for (int i = 0; i < 10; ++i) {
      // Odd i uses random nanoseconds and even i whole seconds, covering both the dropped fraction
      // and exact-second starts.
      UtcTime after{instant(rng), i % 2 ? nanos(rng) : 0};
      // Ends of days, months and years are where carries go wrong.
      if (i % 5 == 4) after.secs = floor_to_day(after.secs) + 86399;
      const auto want = brute.next(after);
      const auto got = next_cron_occurrence(schedule, after);
      // Stops at the first disagreement and prints both answers.
      ASSERT_EQ(got, want) << "after " << format_timestamp(after) << "\n got "
                           << (got ? format_timestamp(*got) : "absent") << "\nwant "
                           << (want ? format_timestamp(*want) : "absent");
      (want ? found : absent)++;
      if (want) {
        // Searching again right after an occurrence finds a later one.
        const auto again = next_cron_occurrence(schedule, *want);
        ASSERT_EQ(again, brute.next(*want));
      }
    }
  }
  // Of the 15000 first searches, more than 5000 must find a match and more than 500 none, so
  // neither outcome goes untested.
  EXPECT_GT(found, 5000);
  EXPECT_GT(absent, 500);
}

}  // namespace
}  // namespace tarnvale
