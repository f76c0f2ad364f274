/*
 * Checks rrule_next, which reads a recurrence rule text and a start instant and returns either the
 * next occurrence or an error text. next_of turns both outcomes into one string, so each Case row
 * can hold a single expected value: a formatted time, or "ERR:" and the message. NextTimes covers
 * successful results, including the parser's leniencies and the UNTIL boundary. ErrorTexts pins
 * the exact message for each kind of bad input. RangeLimits checks results that would leave the
 * representable time range.
 */
#include "deployment_ops/rrule.h"

#include <gtest/gtest.h>

#include "support/time_at.h"

#include <string>

namespace tarnvale {
namespace {

// The next time as timestamp text, or "ERR:" and the error text.
std::string next_of(std::string_view rule, const char* after) {
  // at parses the fixture's timestamp text. The result holds either a time or an error string, and
  // the ternary below picks which one to print.
  auto next = rrule_next(rule, at(after));
  // The "ERR:" prefix means an error text can never equal a formatted time in the tables, so one
  // EXPECT_EQ per row checks both the outcome and its content.
  return next ? format_timestamp(*next) : "ERR:" + next.error();
}

// Rows point at string literals, so the tables can be plain const arrays. In ErrorTexts the after
// field is left empty because a fixed start is used, and want holds the bare error text without
// "ERR:".
struct Case {
  const char* rule;
  const char* after;
  const char* want;
};

TEST(RRuleNext, NextTimes) {
  // The result is the start plus INTERVAL units of FREQ. For example, DAILY with INTERVAL=2 from
  // May 1 10:00 gives May 3 10:00. A fractional second carries over: 10:00:00.5 plus one minute
  // gives 10:01:00.500. Keys and FREQ values are case-insensitive, whitespace around keys, values
  // and separators is trimmed, and empty segments are skipped. A repeated key keeps its last
  // value, and INTERVAL accepts a leading plus. UNTIL is inclusive: from Dec 31 00:00:00 the daily
  // result equals UNTIL and is returned, but from one second or one millisecond later it would
  // pass UNTIL and fails.
  const Case cases[] = {
      {"FREQ=HOURLY", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00+00:00"},
      {"FREQ=DAILY;INTERVAL=2", "2024-05-01T10:00:00Z", "2024-05-03T10:00:00+00:00"},
      {"FREQ=WEEKLY", "2024-05-01T10:00:00Z", "2024-05-08T10:00:00+00:00"},
      {"FREQ=MINUTELY", "2024-05-01T10:00:00.5Z", "2024-05-01T10:01:00.500+00:00"},
      {" freq = minutely ; interval = 15 ;", "2024-05-01T10:00:00Z", "2024-05-01T10:15:00+00:00"},
      {"FREQ=daily", "2024-05-01T10:00:00Z", "2024-05-02T10:00:00+00:00"},
      {"FREQ=DAILY;INTERVAL=+4", "2024-05-01T10:00:00Z", "2024-05-05T10:00:00+00:00"},
      {"FREQ=DAILY;FREQ=HOURLY", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00+00:00"},
      {"INTERVAL=3;FREQ=HOURLY;;", "2024-05-01T10:00:00Z", "2024-05-01T13:00:00+00:00"},
      {"\tFREQ=HOURLY\xE2\x80\x83;\xC2\xA0", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00+00:00"},
      // UNTIL: equal is accepted, later is not; both forms name one instant.
      {"FREQ=DAILY;UNTIL=20250101T000000Z", "2024-12-31T00:00:00Z", "2025-01-01T00:00:00+00:00"},
      {"FREQ=DAILY;UNTIL=20250101T000000Z", "2024-12-31T00:00:01Z",
       "ERR:RRule has no upcoming occurrence before UNTIL"},
      {"FREQ=DAILY;UNTIL=2025-01-01T02:00:00+02:00", "2024-12-31T00:00:00Z",
       "2025-01-01T00:00:00+00:00"},
      {"FREQ=DAILY;UNTIL=2025-01-01T02:00:00+02:00", "2024-12-31T00:00:00.001Z",
       "ERR:RRule has no upcoming occurrence before UNTIL"},
      {"FREQ=DAILY;UNTIL=20250101T000000ZZZ", "2024-12-31T00:00:00Z", "2025-01-01T00:00:00+00:00"},
      {"FREQ=DAILY;UNTIL=20250101T000000", "2024-12-31T00:00:00Z", "2025-01-01T00:00:00+00:00"},
      // A later UNTIL replaces the earlier one.
      {"UNTIL=20200101T000000Z;FREQ=DAILY;UNTIL=20300101T000000Z", "2024-12-31T00:00:00Z",
       "2025-01-01T00:00:00+00:00"},
  };
  // Streaming the rule into the assertion names the failing row, which the two compared strings
  // alone would not show.
  for (const auto& c : cases) EXPECT_EQ(next_of(c.rule, c.after), c.want) << c.rule;
}

// Components are checked in text order, so an unknown key is reported before a missing FREQ is
// noticed. Messages show FREQ values and keys in upper case (yearly becomes YEARLY, byday becomes
// BYDAY). A segment with no "=" is invalid and is named by its trimmed text. The value is split at
// the first "=", so DAILY=1 becomes the FREQ value. INTERVAL is read as a signed 64-bit decimal:
// 9223372036854775808 is too large, while -9223372036854775808 still parses and then fails the
// positivity check.
TEST(RRuleNext, ErrorTexts) {
  const Case cases[] = {
      {"", "", "RRule FREQ is required"},
      {";", "", "RRule FREQ is required"},
      {" ; ;", "", "RRule FREQ is required"},
      {"INTERVAL=2", "", "RRule FREQ is required"},
      {"FREQ=MONTHLY", "", "unsupported RRule FREQ: MONTHLY"},
      {"FREQ=yearly", "", "unsupported RRule FREQ: YEARLY"},
      {"FREQ=", "", "unsupported RRule FREQ: "},
      {"FREQ=DAILY;COUNT=5", "", "RRule COUNT is not supported; use UNTIL or trigger fixed runs manually"},
      {"FREQ=DAILY;BYHOUR=9", "", "unsupported RRule component: BYHOUR"},
      {"RRULE:FREQ=DAILY", "", "unsupported RRule component: RRULE:FREQ"},
      {"byday=MO", "", "unsupported RRule component: BYDAY"},
      // An unknown key is reported even though FREQ is missing.
      {"X-NAME=1", "", "unsupported RRule component: X-NAME"},
      {"DAILY", "", "invalid RRule component: DAILY"},
      {"FREQ=DAILY; DAILY ", "", "invalid RRule component: DAILY"},
      {"=DAILY", "", "unsupported RRule component: "},
      // The first error in text order ends the call.
      {"FREQ=SECONDLY;COUNT=1", "", "unsupported RRule FREQ: SECONDLY"},
      {"COUNT=1;FREQ=SECONDLY", "", "RRule COUNT is not supported; use UNTIL or trigger fixed runs manually"},
      // The value may itself contain "=".
      {"FREQ=DAILY=1", "", "unsupported RRule FREQ: DAILY=1"},
      // INTERVAL and the decimal reader.
      {"FREQ=DAILY;INTERVAL=0", "", "RRule INTERVAL must be positive"},
      {"FREQ=DAILY;INTERVAL=-3", "", "RRule INTERVAL must be positive"},
      {"FREQ=DAILY;INTERVAL=-0", "", "RRule INTERVAL must be positive"},
      {"FREQ=DAILY;INTERVAL=", "", "invalid RRule INTERVAL: cannot parse integer from empty string"},
      {"FREQ=DAILY;INTERVAL=+", "", "invalid RRule INTERVAL: invalid digit found in string"},
      {"FREQ=DAILY;INTERVAL=-", "", "invalid RRule INTERVAL: invalid digit found in string"},
      {"FREQ=DAILY;INTERVAL=1.5", "", "invalid RRule INTERVAL: invalid digit found in string"},
      {"FREQ=DAILY;INTERVAL=1 5", "", "invalid RRule INTERVAL: invalid digit found in string"},
      {"FREQ=DAILY;INTERVAL=+-1", "", "invalid RRule INTERVAL: invalid digit found in string"},
      {"FREQ=DAILY;INTERVAL=\xD9\xA3", "", "invalid RRule INTERVAL: invalid digit found in string"},
      {"FREQ=DAILY;INTERVAL=9223372036854775808", "",
       "invalid RRule INTERVAL: number too large to fit in target type"},
      {"FREQ=DAILY;INTERVAL=-9223372036854775809", "",
       "invalid RRule INTERVAL: number too small to fit in target type"},
      {"FREQ=DAILY;INTERVAL=-9223372036854775808", "", "RRule INTERVAL must be positive"},
      // Overflow is found before a later stray character.
      {"FREQ=DAILY;INTERVAL=99999999999999999999x", "",
       "invalid RRule INTERVAL: number too large to fit in target type"},
      // UNTIL: the second reading's text.
      {"FREQ=DAILY;UNTIL=20250101T000000z", "", "invalid RRule UNTIL: trailing input"},
      {"FREQ=DAILY;UNTIL=20250101", "", "invalid RRule UNTIL: premature end of input"},
      {"FREQ=DAILY;UNTIL=", "", "invalid RRule UNTIL: premature end of input"},
      {"FREQ=DAILY;UNTIL=2025x101T000000Z", "", "invalid RRule UNTIL: input contains invalid characters"},
      {"FREQ=DAILY;UNTIL=20251301T000000Z", "", "invalid RRule UNTIL: input is out of range"},
      {"FREQ=DAILY;UNTIL=20250230T000000Z", "", "invalid RRule UNTIL: input is out of range"},
  };
  // Every row uses the same start instant; the rule alone decides the error.
  for (const auto& c : cases) {
    auto next = rrule_next(c.rule, at("2024-05-01T10:00:00Z"));
    // ASSERT ends the test before error() is read from a result that holds a time instead of an
    // error.
    ASSERT_FALSE(next.has_value()) << c.rule;
    EXPECT_EQ(next.error(), c.want) << c.rule;
  }
}

// Out-of-range results are an error text, never an overflow.
TEST(RRuleNext, RangeLimits) {
  // Each case must yield this text rather than a wrapped or clamped time.
  const char* kOut = "ERR:RRule next occurrence is out of range";
  // An INTERVAL of the largest 64-bit value, multiplied by a week, cannot fit in a duration, and
  // the call reports that as out of range.
  EXPECT_EQ(next_of("FREQ=WEEKLY;INTERVAL=9223372036854775807", "2024-05-01T10:00:00Z"), kOut);
  EXPECT_EQ(next_of("FREQ=MINUTELY;INTERVAL=153722867280912930", "2024-05-01T10:00:00Z"), kOut);
  // Adding a day to 9999-12-31T00:00:00.5 passes the last representable instant, so this fails.
  EXPECT_EQ(next_of("FREQ=DAILY", "9999-12-31T00:00:00.5Z"), kOut);
  // Adding a day to 9999-12-30T23:59:59.999999999 lands exactly on 9999-12-31T23:59:59.999999999,
  // which is still in range and so is returned.
  EXPECT_EQ(next_of("FREQ=DAILY", "9999-12-30T23:59:59.999999999Z"),
            "9999-12-31T23:59:59.999999999+00:00");
  // A huge interval with an UNTIL still reports the range first.
  EXPECT_EQ(next_of("FREQ=DAILY;INTERVAL=106751991167300;UNTIL=20250101T000000Z",
                    "2024-05-01T10:00:00Z"),
            kOut);
}

}  // namespace
}  // namespace tarnvale
