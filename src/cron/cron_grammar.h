// Reading a cron expression: six fields counting seconds first and an
// optional years field, or a shorthand. Alternatives are tried in a fixed
// order and never reconsidered; blanks may stand only at the ends of fields,
// ordinals, names and the shorthand form.
#ifndef TARNVALE_CRON_CRON_GRAMMAR_H_
#define TARNVALE_CRON_CRON_GRAMMAR_H_

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cron/cron_fields.h"

namespace tarnvale {

// The text and the position reading has reached. Every rule below reads
// from `pos` and advances it on success; on failure it leaves `pos` where
// it was.
struct CronCursor {
  std::string_view text;
  size_t pos = 0;
};

// Blanks, digits, blanks; no value above 4294967295.
std::optional<uint32_t> parse_cron_ordinal(CronCursor& c);
// Blanks, ASCII letters, blanks; the letters as written.
std::optional<std::string> parse_cron_name(CronCursor& c);
// `question_mark` admits "?" as "every value" (the two day fields).
std::optional<CronSpecifier> parse_cron_specifier(CronCursor& c, bool question_mark);
std::optional<CronItem> parse_cron_item(CronCursor& c, bool question_mark);
// Blanks, items separated by ",", blanks. The list ends before a "," whose
// item cannot be read.
std::optional<CronField> parse_cron_field(CronCursor& c, bool question_mark);
// The trailing years field: a field that cannot be read or is refused
// counts as absent (every year) and consumes nothing.
std::optional<CronSet> parse_cron_years(CronCursor& c);

// Where reading stopped, and the refused field's message (or nothing).
struct CronParseFailure {
  size_t offset = 0;
  std::string message;
};

// The whole text; fails unless all of it is consumed.
std::expected<CronFields, CronParseFailure> parse_cron_expression(std::string_view text);

// The text with a caret under `offset` and the message below it; texts
// spread over lines get the "parse error at line L, column C" form.
std::string render_cron_parse_error(std::string_view text, size_t offset,
                                    std::string_view message);

}  // namespace tarnvale

#endif  // TARNVALE_CRON_CRON_GRAMMAR_H_
