/*
 * Checks the schedule-spec helpers in the order a caller chains them. read_schedule_spec pulls the
 * schedule_* keys out of a JSON value, and overlay_schedule_spec applies a second JSON value onto
 * an existing spec. normalize_schedule_spec keeps a single schedule kind, and initial_next_run
 * fills the first due time of an enabled spec; cron_next is checked on its own. Every test is a
 * table of JSON text and an expected string: js parses the text, the helpers run, and show renders
 * the resulting ScheduleSpec so a whole spec compares in one EXPECT_EQ.
 */
#include "deployment_ops/schedules.h"

#include <gtest/gtest.h>

#include "support/time_at.h"

#include <string>

namespace tarnvale {
namespace {

// A text that fails to parse records a non-fatal failure naming it and yields a default
// json::Value, so the rest of the table still runs and the row fails again on its expected string.
json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

// A spec written compactly for comparisons: i=<interval> c=<cron>
// r=<rrule> n=<next_run_at> e=<0|1>, "-" for an absent value.
std::string show(const ScheduleSpec& s) {
  // Present strings are wrapped in single quotes, so an empty string shows as '' and stays
  // distinct from an absent one, "-"; text is shown untrimmed, e.g. cron " x " prints c=' x '.
  auto opt = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; };
  // The interval is printed as a signed decimal, so the zero and negative intervals that reading
  // keeps stay visible, e.g. -5 prints i=-5.
  return "i=" + (s.interval_seconds ? std::to_string(*s.interval_seconds) : "-") +
         " c=" + opt(s.cron) + " r=" + opt(s.rrule) + " n=" + opt(s.next_run_at) +
         " e=" + (s.enabled ? "1" : "0");
}

// One table row: JSON input text and the show() string expected after the helpers run.
struct Case {
  const char* input;
  const char* want;
};

// Reading keeps only values of the exact JSON type. An integer interval anywhere in the int64
// range is kept, zero and negatives included, but 2^63, 60.0, 6e1 and "60" leave it absent. Only
// the boolean true turns enabled on. A non-object input such as [1] or null reads as an empty,
// disabled spec.
TEST(ReadScheduleSpec, KeysAndWrongTypes) {
  const Case cases[] = {
      {"{}", "i=- c=- r=- n=- e=0"},
      {"[1]", "i=- c=- r=- n=- e=0"},
      {"null", "i=- c=- r=- n=- e=0"},
      {R"({"schedule_interval_seconds":60,"schedule_cron":" x ","schedule_rrule":"FREQ=DAILY",)"
       R"("schedule_next_run_at":"soon","schedule_enabled":true})",
       "i=60 c=' x ' r='FREQ=DAILY' n='soon' e=1"},
      {R"({"schedule_interval_seconds":0,"schedule_enabled":false})", "i=0 c=- r=- n=- e=0"},
      {R"({"schedule_interval_seconds":-5})", "i=-5 c=- r=- n=- e=0"},
      {R"({"schedule_interval_seconds":-9223372036854775808})", "i=-9223372036854775808 c=- r=- n=- e=0"},
      {R"({"schedule_interval_seconds":9223372036854775807})", "i=9223372036854775807 c=- r=- n=- e=0"},
      {R"({"schedule_interval_seconds":9223372036854775808})", "i=- c=- r=- n=- e=0"},
      {R"({"schedule_interval_seconds":60.0})", "i=- c=- r=- n=- e=0"},
      {R"({"schedule_interval_seconds":6e1})", "i=- c=- r=- n=- e=0"},
      {R"({"schedule_interval_seconds":"60"})", "i=- c=- r=- n=- e=0"},
      {R"({"schedule_cron":5,"schedule_rrule":null,"schedule_next_run_at":[],"schedule_enabled":1})",
       "i=- c=- r=- n=- e=0"},
      {R"({"schedule_enabled":"true"})", "i=- c=- r=- n=- e=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(read_schedule_spec(js(c.input))), c.want) << c.input;
}

// A key present in the overlay replaces its field even when its value is null or of the wrong
// type, which clears an optional field (interval null or 30.5, cron null, rrule 7); absent keys
// keep the base. enabled differs: null leaves it as it was, while any other non-true value such as
// "yes" or false switches it off. An input that is not an object changes nothing.
TEST(OverlayScheduleSpec, PresentKeysOnly) {
  const json::Value base = js(
      R"({"schedule_interval_seconds":60,"schedule_cron":"@daily","schedule_rrule":"FREQ=DAILY",)"
      R"("schedule_next_run_at":"t0","schedule_enabled":true})");
  const Case cases[] = {
      {"{}", "i=60 c='@daily' r='FREQ=DAILY' n='t0' e=1"},
      {"[]", "i=60 c='@daily' r='FREQ=DAILY' n='t0' e=1"},
      {R"({"schedule_interval_seconds":30})", "i=30 c='@daily' r='FREQ=DAILY' n='t0' e=1"},
      {R"({"schedule_interval_seconds":null})", "i=- c='@daily' r='FREQ=DAILY' n='t0' e=1"},
      {R"({"schedule_interval_seconds":30.5})", "i=- c='@daily' r='FREQ=DAILY' n='t0' e=1"},
      {R"({"schedule_interval_seconds":18446744073709551615})", "i=- c='@daily' r='FREQ=DAILY' n='t0' e=1"},
      {R"({"schedule_cron":"","schedule_rrule":"R"})", "i=60 c='' r='R' n='t0' e=1"},
      {R"({"schedule_cron":null,"schedule_rrule":7,"schedule_next_run_at":false})",
       "i=60 c=- r=- n=- e=1"},
      {R"({"schedule_next_run_at":"t1"})", "i=60 c='@daily' r='FREQ=DAILY' n='t1' e=1"},
      {R"({"schedule_enabled":null})", "i=60 c='@daily' r='FREQ=DAILY' n='t0' e=1"},
      {R"({"schedule_enabled":"yes"})", "i=60 c='@daily' r='FREQ=DAILY' n='t0' e=0"},
      {R"({"schedule_enabled":false})", "i=60 c='@daily' r='FREQ=DAILY' n='t0' e=0"},
  };
  for (const auto& c : cases) {
    // A fresh spec from the base for every row, so one row's overlay never carries into the next.
    ScheduleSpec spec = read_schedule_spec(base);
    overlay_schedule_spec(spec, js(c.input));
    EXPECT_EQ(show(spec), c.want) << c.input;
  }
  ScheduleSpec off;
  overlay_schedule_spec(off, js(R"({"schedule_enabled":true})"));
  EXPECT_TRUE(off.enabled);
}

// Normalizing keeps the first usable kind in the order rule, cron, positive interval, and clears
// the other two. A blank rule or cron counts as unusable and is cleared as well, as the second and
// third rows show. next_run_at and enabled are left alone. When no kind is usable, no field is
// touched, so blank texts and a zero or negative interval survive.
TEST(NormalizeScheduleSpec, RuleBeatsCronBeatsInterval) {
  const Case cases[] = {
      {R"({"schedule_interval_seconds":60,"schedule_cron":"0 0 * * * *","schedule_rrule":"FREQ=DAILY",)"
       R"("schedule_next_run_at":"n","schedule_enabled":true})",
       "i=- c=- r='FREQ=DAILY' n='n' e=1"},
      {R"({"schedule_interval_seconds":60,"schedule_cron":"@daily","schedule_rrule":" \t"})",
       "i=- c='@daily' r=- n=- e=0"},
      {R"({"schedule_interval_seconds":30,"schedule_cron":"   ","schedule_rrule":""})",
       "i=30 c=- r=- n=- e=0"},
      // Blank is Unicode white space, not only spaces.
      {R"({"schedule_interval_seconds":30,"schedule_cron":"\u00a0\u2003"})", "i=30 c=- r=- n=- e=0"},
      // Nothing valid: everything stays as it is.
      {R"({"schedule_interval_seconds":0,"schedule_cron":" ","schedule_rrule":""})",
       "i=0 c=' ' r='' n=- e=0"},
      {R"({"schedule_interval_seconds":-1})", "i=-1 c=- r=- n=- e=0"},
      // The winning text is kept unchanged, untrimmed.
      {R"({"schedule_rrule":" FREQ=DAILY "})", "i=- c=- r=' FREQ=DAILY ' n=- e=0"},
  };
  for (const auto& c : cases) {
    ScheduleSpec spec = read_schedule_spec(js(c.input));
    normalize_schedule_spec(spec);
    EXPECT_EQ(show(spec), c.want) << c.input;
  }
}

// initial_next_run only acts on an enabled spec whose next_run_at is absent. An interval schedule
// is due at once, so the next run equals now. A cron schedule takes the next occurrence after now,
// 11:00:00 here, and a daily rule goes one period on, to 2024-05-02 at the same clock time. A
// zero, negative or absent interval sets nothing and reports no error. Cron parser messages, caret
// line included, come back unchanged as the error text.
TEST(InitialNextRun, FillsOnlyAnEnabledSpecWithoutNextRun) {
  // now carries a quarter second, so the expected texts show a fraction written as three digits
  // (.250) and a whole second written without one.
  const UtcTime now = at("2024-05-01T10:15:30.25Z");
  struct Row {
    const char* input;
    const char* want;  // show() of the ScheduleSpec after, or "ERR:" and the error
  };
  const Row cases[] = {
      {R"({"schedule_interval_seconds":60,"schedule_enabled":true})",
       "i=60 c=- r=- n='2024-05-01T10:15:30.250+00:00' e=1"},
      {R"({"schedule_cron":"0 0 * * * *","schedule_enabled":true})",
       "i=- c='0 0 * * * *' r=- n='2024-05-01T11:00:00+00:00' e=1"},
      {R"({"schedule_rrule":"FREQ=DAILY","schedule_enabled":true})",
       "i=- c=- r='FREQ=DAILY' n='2024-05-02T10:15:30.250+00:00' e=1"},
      // All three kinds given: only the rule stays and counts.
      {R"({"schedule_interval_seconds":60,"schedule_cron":"0 0 * * * *","schedule_rrule":"FREQ=DAILY",)"
       R"("schedule_enabled":true})",
       "i=- c=- r='FREQ=DAILY' n='2024-05-02T10:15:30.250+00:00' e=1"},
      {R"({"schedule_cron":"   ","schedule_interval_seconds":30,"schedule_enabled":true})",
       "i=30 c=- r=- n='2024-05-01T10:15:30.250+00:00' e=1"},
      {R"({"schedule_interval_seconds":0,"schedule_enabled":true})", "i=0 c=- r=- n=- e=1"},
      {R"({"schedule_interval_seconds":-60,"schedule_enabled":true})", "i=-60 c=- r=- n=- e=1"},
      {R"({"schedule_interval_seconds":60.0,"schedule_enabled":true})", "i=- c=- r=- n=- e=1"},
      // An existing next run time is never replaced, nor validated.
      {R"({"schedule_cron":"bad","schedule_next_run_at":"later","schedule_enabled":true})",
       "i=- c='bad' r=- n='later' e=1"},
      // Switched off: not validated at all.
      {R"({"schedule_cron":"bad","schedule_enabled":false})", "i=- c='bad' r=- n=- e=0"},
      {R"({"schedule_rrule":"FREQ=YEARLY","schedule_interval_seconds":5})", "i=- c=- r='FREQ=YEARLY' n=- e=0"},
      {R"({"schedule_cron":"bad","schedule_enabled":true})",
       "ERR:bad\n^\nThe 'Seconds' field does not support using names. 'bad' specified."},
      {R"({"schedule_cron":"0 61 * * * *","schedule_enabled":true})",
       "ERR:0 61 * * * *\n  ^\nMinutes must be less than 59. ('61' specified.)"},
      {R"({"schedule_cron":"0 0 0 1 1 * 2023","schedule_enabled":true})",
       "ERR:cron expression has no upcoming occurrence"},
      {R"({"schedule_rrule":"FREQ=YEARLY","schedule_enabled":true})", "ERR:unsupported RRule FREQ: YEARLY"},
      {R"({"schedule_rrule":"FREQ=DAILY;UNTIL=20240501T000000Z","schedule_enabled":true})",
       "ERR:RRule has no upcoming occurrence before UNTIL"},
  };
  // Rows go through read, normalize and initial_next_run in that order, which the all-three-kinds
  // row relies on. A failed call is compared as "ERR:" plus its message instead of the spec.
  for (const auto& c : cases) {
    ScheduleSpec spec = read_schedule_spec(js(c.input));
    normalize_schedule_spec(spec);
    auto st = initial_next_run(spec, now);
    EXPECT_EQ(st ? show(spec) : "ERR:" + st.error(), c.want) << c.input;
  }
}

// An interval too large for the calendar cannot reach the arithmetic: the
// first run of an interval schedule is due at once.
TEST(InitialNextRun, HugeIntervalIsDueAtOnce) {
  ScheduleSpec spec;
  spec.interval_seconds = INT64_MAX;
  spec.enabled = true;
  ASSERT_TRUE(initial_next_run(spec, at("9999-12-31T23:59:59Z")));
  // The stored text uses the +00:00 offset form rather than the Z the input was written with.
  EXPECT_EQ(spec.next_run_at, "9999-12-31T23:59:59+00:00");
}

// cron_next trims surrounding white space before parsing, which is why the error for "  61 * * * *
// *" quotes the trimmed text. It returns a time strictly after the given moment: exactly 09:30:00
// yields the next day, while 09:29:59.999 yields the same day. A year-bounded expression such as
// 2100 has no occurrence once that moment is reached or passed. An empty expression fails in the
// parser with an empty text line.
TEST(CronNext, TrimsAndIsStrictlyLater) {
  struct Row {
    const char* expr;
    const char* after;
    const char* want;
  };
  const Row cases[] = {
      {"  0 30 9 * * *  ", "2024-05-01T09:30:00Z", "2024-05-02T09:30:00+00:00"},
      {"0 30 9 * * *", "2024-05-01T09:29:59.999Z", "2024-05-01T09:30:00+00:00"},
      {"\t0 0 * * * *\n", "2024-05-01T10:15:30Z", "2024-05-01T11:00:00+00:00"},
      {"@hourly", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00+00:00"},
      {"0 0 0 1 1 * 2100", "2100-01-01T00:00:00Z", "ERR:cron expression has no upcoming occurrence"},
      {"0 0 0 1 1 * 2100", "9000-01-01T00:00:00Z", "ERR:cron expression has no upcoming occurrence"},
      {"  61 * * * * *", "2024-05-01T10:00:00Z",
       "ERR:61 * * * * *\n^\nSeconds must be less than 59. ('61' specified.)"},
      {"", "2024-05-01T10:00:00Z", "ERR:\n^\n"},
  };
  // Successes go through format_timestamp so they compare in the same +00:00 text the stored
  // schedules use.
  for (const auto& c : cases) {
    auto next = cron_next(c.expr, at(c.after));
    EXPECT_EQ(next ? format_timestamp(*next) : "ERR:" + next.error(), c.want) << c.expr;
  }
}

}  // namespace
}  // namespace tarnvale
