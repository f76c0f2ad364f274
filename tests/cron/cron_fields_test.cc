/*
 * Checks how single cron field texts become sets of allowed values, and how those sets answer
 * lookups. field_set parses one field, insists the whole text was consumed, then converts it with
 * field_ordinals and renders the outcome as a comma list, as "*" for an absent set, or as the
 * error message. The table test compares those strings, covering both accepted values and the
 * exact error wording. The other tests check that absent fields read back as full shared sets, and
 * that CronSet::next_in and contains behave at range ends and beyond.
 */
#include "cron/cron_fields.h"

#include <gtest/gtest.h>

#include "cron/cron_grammar.h"

namespace tarnvale {
namespace {

// Reads one field and gives its set as "1,2,3", "*" when absent, or the
// message.
std::string field_set(CronUnit unit, std::string_view text) {
  CronCursor c{text};
  // The second parser argument is true only for the two day units, the only units whose cases use
  // "?".
  const bool qm = unit == CronUnit::DaysOfMonth || unit == CronUnit::DaysOfWeek;
  auto field = parse_cron_field(c, qm);
  // A parse that stops early counts as unreadable, so trailing text cannot pass as a shorter valid
  // field.
  if (!field || c.pos != text.size()) return "<unreadable>";
  auto set = field_ordinals(unit, *field);
  if (!set) return set.error().message;
  if (!*set) return "*";
  std::string out;
  for (uint32_t v : (*set)->values()) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

// Expected lists are inclusive of both ends, for example span(1970, 2100, 10) gives 14 years
// ending at 2100.
std::string span(uint32_t from, uint32_t to, uint32_t step = 1) {
  std::string out;
  for (uint32_t v = from; v <= to; v += step) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

TEST(CronFieldSets, ItemsValuesAndMessages) {
  using U = CronUnit;
  struct Case {
    CronUnit unit;
    std::string text;
    std::string result;
  };
  const Case cases[] = {
      {U::Minutes, "*/15", "0,15,30,45"},
      {U::Minutes, "5/15", "5,20,35,50"},
      {U::Minutes, "10-40/7", "10,17,24,31,38"},
      {U::Minutes, "*/59", "0,59"},
      {U::Minutes, "*/1", span(0, 59)},
      {U::Minutes, "0-59", span(0, 59)},
      {U::Minutes, "*,*", span(0, 59)},
      {U::Minutes, "*,5", span(0, 59)},
      {U::Minutes, "*", "*"},
      {U::DaysOfMonth, "?", "*"},
      {U::DaysOfWeek, "?", "*"},
      {U::DaysOfMonth, "*/2", span(1, 31, 2)},
      {U::DaysOfMonth, "?/10", "1,11,21,31"},
      {U::Months, "*/2", "1,3,5,7,9,11"},
      {U::DaysOfWeek, "MON-FRI/2", "2,4,6"},
      {U::DaysOfWeek, "*/7", "1"},
      {U::DaysOfWeek, "7", "7"},
      {U::Years, "*/10", span(1970, 2100, 10)},
      {U::Years, "2000/50", "2000,2050,2100"},
      {U::Years, "1970,2100", "1970,2100"},
      {U::Hours, "05-10", "5,6,7,8,9,10"},
      {U::Hours, "1-3,2-5", "1,2,3,4,5"},
      {U::Months, "Jan,JUL-sep", "1,7,8,9"},
      {U::Months, "JANUARY,jAn,dec", "1,12"},
      {U::DaysOfWeek, "tues,THURS,Saturday", "3,5,7"},
      {U::Months, "JAN-MAR/2", "1,3"},

      {U::Minutes, "*/60", "Minutes must be between 1 and 59. ('60' specified.)"},
      {U::DaysOfWeek, "*/8", "Days of Week must be between 1 and 7. ('8' specified.)"},
      {U::Years, "*/2101", "Years must be between 1 and 2100. ('2101' specified.)"},
      {U::Minutes, "0/0", "range step cannot be zero"},
      {U::Minutes, "70/0", "range step cannot be zero"},
      {U::Minutes, "70/5", "Minutes must be less than 59. ('70' specified.)"},
      {U::Minutes, "61", "Minutes must be less than 59. ('61' specified.)"},
      {U::Minutes, "59", "59"},
      {U::Minutes, "0-60", "Invalid range for Minutes: 0-60"},
      {U::Minutes, "50-10", "Invalid range for Minutes: 50-10"},
      {U::DaysOfMonth, "0-5", "Invalid range for Days of Month: 0-5"},
      {U::DaysOfMonth, "0", "Days of Month must be greater than or equal to 1. ('0' specified.)"},
      {U::DaysOfWeek, "0", "Days of Week must be greater than or equal to 1. ('0' specified.)"},
      {U::Minutes, "JAN", "The 'Minutes' field does not support using names. 'JAN' specified."},
      {U::Minutes, "JAN-MAR", "The 'Minutes' field does not support using names. 'JAN' specified."},
      {U::DaysOfMonth, "L", "The 'Days of Month' field does not support using names. 'L' specified."},
      {U::Years, "x", "The 'Years' field does not support using names. 'x' specified."},
      {U::Months, "DEC-JAN", "Invalid named range for Months: DEC-JAN"},
      {U::DaysOfWeek, "SAT-SUN", "Invalid named range for Days of Week: SAT-SUN"},
      {U::Months, "Janu", "'Janu' is not a valid month name."},
      {U::Months, "sept", "'sept' is not a valid month name."},
      {U::Months, "jan-Foo", "'Foo' is not a valid month name."},
      {U::DaysOfWeek, "thur", "'thur' is not a valid day of the week."},
      {U::DaysOfWeek, "Weds", "'Weds' is not a valid day of the week."},
      {U::Minutes, "5,61", "Minutes must be less than 59. ('61' specified.)"},
      {U::Minutes, "61,0/0", "Minutes must be less than 59. ('61' specified.)"},
      {U::Years, "1969", "Years must be greater than or equal to 1970. ('1969' specified.)"},
      {U::Years, "2101", "Years must be less than 2100. ('2101' specified.)"},
      // Huge numbers are refused by their ends, never expanded.
      {U::Minutes, "0-4294967295", "Invalid range for Minutes: 0-4294967295"},
      {U::Minutes, "*/4294967295", "Minutes must be between 1 and 59. ('4294967295' specified.)"},
      {U::Years, "4294967295/1", "Years must be less than 2100. ('4294967295' specified.)"},
  };
  for (const auto& c : cases) {
    // The unit name and the quoted text label each failing case.
    EXPECT_EQ(field_set(c.unit, c.text), c.result)
        << cron_unit_info(c.unit).name << " \"" << c.text << "\"";
  }
}

TEST(CronFieldSets, AbsentSetsReadAsTheFullSet) {
  CronFields f;
  f.minutes = CronSet(CronUnit::Minutes);
  f.minutes->insert(7);
  EXPECT_EQ(minutes_of(f).values(), std::vector<uint32_t>{7});
  // An absent field yields the very same shared full set, compared by address.
  EXPECT_EQ(&seconds_of(f), &full_cron_set(CronUnit::Seconds));
  // Years run from 1970 to 2100 inclusive, which is 131 values.
  EXPECT_EQ(years_of(f).values().size(), 131u);
  EXPECT_EQ(days_of_week_of(f).values(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(CronFieldSets, NextMemberAcrossWords) {
  CronSet years(CronUnit::Years);
  // As offsets from 1970 these are 0, 63, 64, 127 and 130, so lookups must cross from one 64-value
  // block into the next.
  for (uint32_t y : {1970u, 2033u, 2034u, 2097u, 2100u}) years.insert(y);
  // next_in returns the smallest member at or above the first bound and not past the second.
  EXPECT_EQ(years.next_in(0, 3000), 1970u);
  EXPECT_EQ(years.next_in(1971, 3000), 2033u);
  EXPECT_EQ(years.next_in(2035, 3000), 2097u);
  EXPECT_EQ(years.next_in(2098, 3000), 2100u);
  // 2100 lies beyond the upper bound 2099, so there is no result even though 2100 is a member.
  EXPECT_EQ(years.next_in(2098, 2099), std::nullopt);
  // A start past the last year with the largest upper bound must give nothing rather than wrap.
  EXPECT_EQ(years.next_in(2101, 4294967295u), std::nullopt);
  EXPECT_TRUE(years.contains(2034));
  EXPECT_FALSE(years.contains(1969));
  // The largest 32-bit value lies far outside the year range and must simply test false.
  EXPECT_FALSE(years.contains(4294967295u));
}

}  // namespace
}  // namespace tarnvale
