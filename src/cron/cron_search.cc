// The next occurrence is found like an odometer: years outermost, seconds
// innermost, each level stepping through the members of its set. Levels
// start from the start moment's value only while every level above still
// stands on the start moment; after that they start from their smallest
// value. Whole days are skipped when their weekday is not allowed, so a
// search that finds nothing costs at most 131 x 12 x 31 day visits.
#include "cron/cron.h"

namespace tarnvale {

namespace {

struct DayBound {
  bool at_start;  // the day is the start moment's day
  uint32_t hour, minute, second;
};

// Seconds after midnight of the first allowed time on or after the bound.
std::optional<uint32_t> first_time_of_day(const CronFields& f, const DayBound& b) {
  const CronSet& hours = hours_of(f);
  const CronSet& minutes = minutes_of(f);
  const CronSet& seconds = seconds_of(f);
  for (auto h = hours.next_in(b.at_start ? b.hour : 0, 23); h; h = hours.next_in(*h + 1, 23)) {
    const bool h_start = b.at_start && *h == b.hour;
    for (auto m = minutes.next_in(h_start ? b.minute : 0, 59); m;
         m = minutes.next_in(*m + 1, 59)) {
      const bool m_start = h_start && *m == b.minute;
      if (auto s = seconds.next_in(m_start ? b.second : 0, 59)) {
        return *h * 3600 + *m * 60 + *s;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<UtcTime> next_cron_occurrence(const CronSchedule& schedule, UtcTime after) {
  // A moment whose next second leaves the supported range has no
  // occurrence after it.
  const auto start = add_seconds(after, 1);
  if (!start) return std::nullopt;
  const CivilTime s = to_civil(*start);
  const auto start_year = static_cast<uint32_t>(s.year);

  const CronFields& f = schedule.fields;
  const CronSet& years = years_of(f);
  const CronSet& months = months_of(f);
  const CronSet& days = days_of_month_of(f);
  const CronSet& weekdays = days_of_week_of(f);
  const uint32_t last_year = cron_unit_info(CronUnit::Years).largest;

  for (auto y = years.next_in(start_year, last_year); y; y = years.next_in(*y + 1, last_year)) {
    const bool y_start = *y == start_year;
    const auto year = static_cast<int32_t>(*y);
    for (auto mo = months.next_in(y_start ? s.month : 1, 12); mo;
         mo = months.next_in(*mo + 1, 12)) {
      const bool mo_start = y_start && *mo == s.month;
      const uint32_t month_end = days_in_month(year, *mo);
      for (auto d = days.next_in(mo_start ? s.day : 1, month_end); d;
           d = days.next_in(*d + 1, month_end)) {
        const int64_t day_secs = days_from_civil(year, *mo, *d) * 86400;
        // Every second of a day shares its weekday (Sunday = 1).
        if (!weekdays.contains(weekday_of(UtcTime{day_secs, 0}) + 1)) continue;
        const DayBound bound{mo_start && *d == s.day, s.hour, s.minute, s.second};
        if (auto tod = first_time_of_day(f, bound)) return UtcTime{day_secs + *tod, 0};
      }
    }
  }
  return std::nullopt;
}

}  // namespace tarnvale
