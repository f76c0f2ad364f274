/*
 * Tests the cron text grammar through helpers that turn a parse into comparable strings. describe
 * renders each field set, with "*" for an absent one, and error_of returns either the rendered
 * fields or the rendered error. One table checks the exact caret-and-message rendering of refused
 * texts. Another checks that accepted texts, shorthands included, give the expected sets and keep
 * their source. A last test drives single rules on a CronCursor and checks that a failing rule
 * leaves the position where it started.
 */
#include "cron/cron_grammar.h"

#include <gtest/gtest.h>

#include "cron/cron.h"

namespace tarnvale {
namespace {

// "*" for an absent set, else the members joined by ",".
std::string describe(const std::optional<CronSet>& set) {
  // An absent set is what "*" and "?" alone produce (see "0 30 9 * * ?" below), so it prints as
  // "*" rather than as every value.
  if (!set) return "*";
  std::string out;
  // The comma is added only once out is non-empty, so {1,2,3} prints "1,2,3" with no leading
  // comma. The expected strings list values in ascending order, so they rely on values() yielding
  // that order.
  for (uint32_t v : set->values()) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

// Seven parts, in the order the Case::fields comment below lists them.
std::string describe(const CronFields& f) {
  return describe(f.seconds) + " " + describe(f.minutes) + " " + describe(f.hours) + " " +
         describe(f.days_of_month) + " " + describe(f.months) + " " + describe(f.days_of_week) +
         " " + describe(f.years);
}

std::string error_of(std::string_view text) {
  auto r = parse_cron_schedule(text);
  // A text that parses when an error was expected still yields a string no error can equal, so the
  // failure shows what was read.
  if (r) return "<parsed: " + describe(r->fields) + ">";
  // Single-line input renders as the text, a caret line and an optional message; multi-line input
  // adds a "parse error at line L, column C" header and a numbered gutter.
  return cron_error_text(r.error());
}

TEST(CronParse, RenderedErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"0 61 * * * *", "0 61 * * * *\n  ^\nMinutes must be less than 59. ('61' specified.)"},
      {"0 0\n0 * * x",
       "parse error at line 2, column 7\n  |\n2 | 0 * * x\n  |       ^\n"
       "'x' is not a valid day of the week."},
      {"@midnight", "@midnight\n^\n"},
      {"@DAILY", "@DAILY\n^\n"},
      {"@annually", "@annually\n^\n"},
      {"", "\n^\n"},
      {"@daily 5", "@daily 5\n       ^\n"},
      {"@dailyx", "@dailyx\n      ^\n"},
      {"*/5 * * * *", "*/5 * * * *\n           ^\n"},
      {"0 0 0 1 1 * * *", "0 0 0 1 1 * * *\n              ^\n"},
      {"* /5 * * * * *", "* /5 * * * * *\n  ^\n"},
      {"1,,2 * * * * *", "1,,2 * * * * *\n ^\n"},
      {"5- * * * * *", "5- * * * * *\n ^\n"},
      {"* ,2 * * * * *", "* ,2 * * * * *\n  ^\n"},
      {"1, * * * * * *", "1, * * * * * *\n ^\n"},
      {"? * * * * *", "? * * * * *\n^\n"},
      {"  / * * * * *", "  / * * * * *\n  ^\n"},
      {"61 x", "61 x\n^\nSeconds must be less than 59. ('61' specified.)"},
      {"  61 * * * * *", "  61 * * * * *\n^\nSeconds must be less than 59. ('61' specified.)"},
      {"99999999999 * * * * *", "99999999999 * * * * *\n^\n"},
      {"0 0 0 1 1 MON,x", "0 0 0 1 1 MON,x\n          ^\n'x' is not a valid day of the week."},
      {"0 0 0 0 1 *",
       "0 0 0 0 1 *\n      ^\nDays of Month must be greater than or equal to 1. ('0' specified.)"},
      {"0 0 25 1 1 * 2101", "0 0 25 1 1 * 2101\n    ^\nHours must be less than 23. ('25' specified.)"},
      // The years field never shows a message: refused, it counts as absent
      // and the text after the days of week is left over.
      {"0 0 0 1 1 * 1969", "0 0 0 1 1 * 1969\n            ^\n"},
      {"0 0 0 1 1 * 2101", "0 0 0 1 1 * 2101\n            ^\n"},
      {"0 0 0 1 1 * JAN", "0 0 0 1 1 * JAN\n            ^\n"},
      {"0 0 0 1 1 * 2030 x", "0 0 0 1 1 * 2030 x\n                 ^\n"},
      {"0 0 0 1 1 * 2030,x", "0 0 0 1 1 * 2030,x\n            ^\n"},
      {"0 0 0 1 1 MON/2", "0 0 0 1 1 MON/2\n             ^\n"},
      {"0 0 0 1 1 1\xC2\xA0", "0 0 0 1 1 1\xC2\xA0\n           ^\n"},
      // The line form, with its gutter as wide as the line number.
      {"0\n\n\n\n\n\n\n\n\n\n\nx",
       "parse error at line 12, column 1\n   |\n12 | x\n   | ^\n"
       "The 'Minutes' field does not support using names. 'x' specified."},
      {"0 0 61\r\n* * *",
       "parse error at line 1, column 5\n  |\n1 | 0 0 61\r\n  |     ^\n"
       "Hours must be less than 23. ('61' specified.)"},
      // At the end of a text that ends with a line feed the caret stays on
      // the last line that holds text, one column past the line feed.
      {"*/5 * * * *\n", "parse error at line 1, column 13\n  |\n1 | */5 * * * *\n  |             ^\n"},
  };
  // Streaming c.text names the failing row in a long table.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(CronParse, ReadsFieldsAndShorthands) {
  struct Case {
    std::string text;
    std::string fields;  // seconds minutes hours days months weekdays years
  };
  // Spaces are allowed around "-", "/" and ",". "1 /20" steps from 1 by 20 within 0..59, giving
  // 1,21,41. Day names map with SUN as 1, so MON-FRI becomes 2..6.
  const Case cases[] = {
      {"0 0 12 * * MON-FRI", "0 0 12 * * 2,3,4,5,6 *"},
      {"0 30 9 * * ?", "0 30 9 * * * *"},
      {"0 0 0 ? * ?", "0 0 0 * * * *"},
      {"0 0 0 1 1 * 2030", "0 0 0 1 1 * 2030"},
      {"0 0 0 1 1 * *", "0 0 0 1 1 * *"},
      {"0 0 0 31 2 *", "0 0 0 31 2 * *"},
      {"** * * * *", "* * * * * * *"},
      {"1-5* * * * *", "1,2,3,4,5 * * * * * *"},
      {"1 - 5 * * * * *", "1,2,3,4,5 * * * * * *"},
      {"1 /20 * * * * *", "1,21,41 * * * * * *"},
      {"1, 2 * * * * *", "1,2 * * * * * *"},
      {"1 ,2 * * * * *", "1,2 * * * * * *"},
      {"*, 2 * * * * *", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,"
                         "28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,"
                         "52,53,54,55,56,57,58,59 * * * * * *"},
      {"0 0 0 1 Jan , jul-SEP sun", "0 0 0 1 1,7,8,9 1 *"},
      {"007 0 0 1 1 *", "7 0 0 1 1 * *"},
      {"0\n0\t0\r\n1 1 * 2030-2031", "0 0 0 1 1 * 2030,2031"},
      {"@yearly", "0 0 0 1 1 * *"},
      {"@monthly", "0 0 0 1 * * *"},
      {"@weekly", "0 0 0 * * 1 *"},
      {"@daily", "0 0 0 * * * *"},
      {"@hourly", "0 0 * * * * *"},
      {" @daily \n", "0 0 0 * * * *"},
  };
  for (const auto& c : cases) {
    auto r = parse_cron_schedule(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << "\n" << cron_error_text(r.error());
    EXPECT_EQ(describe(r->fields), c.fields) << c.text;
    // The schedule keeps the input verbatim, surrounding whitespace and line feeds included, as in
    // " @daily \n".
    EXPECT_EQ(r->source, c.text);
  }
}

TEST(CronParse, RulesRestoreThePositionWhenTheyFail) {
  // 4294967296 is one past the uint32 maximum, so the ordinal rule fails and must rewind past the
  // leading space to 0.
  CronCursor c{" 4294967296 "};
  EXPECT_FALSE(parse_cron_ordinal(c));
  EXPECT_EQ(c.pos, 0u);
  c = CronCursor{" 4294967295 x"};
  EXPECT_EQ(parse_cron_ordinal(c), 4294967295u);
  // Index 12 is the "x": the rule consumed the leading space, ten digits and the trailing space.
  EXPECT_EQ(c.pos, 12u);

  c = CronCursor{"JAN-5"};
  // With false as its second argument, the specifier rule fails on the whole "JAN-5" and rewinds.
  // parse_cron_item then reads "JAN" alone as a named point and stops before the hyphen.
  EXPECT_FALSE(parse_cron_specifier(c, false));
  EXPECT_EQ(c.pos, 0u);
  auto item = parse_cron_item(c, false);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, CronItem::Kind::NamedPoint);
  EXPECT_EQ(item->name, "JAN");
  EXPECT_EQ(c.pos, 3u);

  c = CronCursor{"3-x"};
  // The range attempt breaks at "x", so the specifier falls back to the point 3 and returns the
  // position to just after the digit, not after the hyphen.
  auto spec = parse_cron_specifier(c, false);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->kind, CronSpecifier::Kind::Point);
  EXPECT_EQ(c.pos, 1u);

  c = CronCursor{"5,6,/ "};
  // ",/" cannot start a third item, so the field keeps two items and rewinds to 3, before the
  // second comma.
  auto field = parse_cron_field(c, false);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->items.size(), 2u);
  EXPECT_EQ(c.pos, 3u);

  c = CronCursor{"1969 x"};
  // The same refusal that, in the error table, leaves a "1969" years field as unread text.
  EXPECT_FALSE(parse_cron_years(c));
  EXPECT_EQ(c.pos, 0u);
}

}  // namespace
}  // namespace tarnvale
