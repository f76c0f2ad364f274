/*
 * Turns expression text into a CronSchedule, keeping the text beside the parsed fields and
 * rendering any parse failure as the user-facing message.
 */
#include "cron/cron.h"

#include "cron/cron_grammar.h"

namespace tarnvale {

CronResult<CronSchedule> parse_cron_schedule(std::string_view text) {
  auto fields = parse_cron_expression(text);
  if (!fields) {
    return cron_fail(render_cron_parse_error(text, fields.error().offset, fields.error().message));
  }
  return CronSchedule{std::move(*fields), std::string(text)};
}

std::string cron_error_text(const CronError& error) { return error.message; }

}  // namespace tarnvale
