// Cron schedules: reading an expression and finding its next occurrence.
// Expressions count seconds first: six fields, an optional seventh for the
// years, or one of "@yearly", "@monthly", "@weekly", "@daily", "@hourly".
#ifndef TARNVALE_CRON_CRON_H_
#define TARNVALE_CRON_CRON_H_

#include <optional>
#include <string>
#include <string_view>

#include "cron/cron_error.h"
#include "cron/cron_fields.h"
#include "time/time.h"

namespace tarnvale {

// Built once by parse_cron_schedule and only read afterwards.
struct CronSchedule {
  CronFields fields;
  std::string source;  // the text as it was handed in
};

// Reads the whole text. On failure the error holds the rendered text: the
// expression, a caret where reading stopped, and the refused field's
// message, if any.
CronResult<CronSchedule> parse_cron_schedule(std::string_view text);

// The error's text, unchanged.
std::string cron_error_text(const CronError& error);

// The earliest whole second strictly after `after` that the schedule
// allows, with day of month and day of week both matching; nothing before
// 1970 or after 2100. Empty when there is none.
std::optional<UtcTime> next_cron_occurrence(const CronSchedule& schedule, UtcTime after);

}  // namespace tarnvale

#endif  // TARNVALE_CRON_CRON_H_
