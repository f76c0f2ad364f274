// A deployment's schedule: the five schedule columns as one record, read
// from JSON, overlaid by an update, reduced to one kind and given its first
// run time. Nothing here touches the database.
#ifndef TARNVALE_DEPLOYMENT_OPS_SCHEDULES_H_
#define TARNVALE_DEPLOYMENT_OPS_SCHEDULES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json.h"
#include "time/time.h"

namespace tarnvale {

struct ScheduleSpec {
  std::optional<int64_t> interval_seconds;  // schedule_interval_seconds
  std::optional<std::string> cron;          // schedule_cron
  std::optional<std::string> rrule;         // schedule_rrule
  std::optional<std::string> next_run_at;   // schedule_next_run_at
  bool enabled = false;                     // schedule_enabled
  friend bool operator==(const ScheduleSpec&, const ScheduleSpec&) = default;
};

// True when the text is empty after trimming Unicode white space.
bool is_blank(std::string_view text);

// The ScheduleSpec held by the five schedule keys of a JSON object (a create
// request, or a stored Deployment). Wrong types count as absent / false.
ScheduleSpec read_schedule_spec(const json::Value& object);

// Applies the schedule keys present in an update request.
void overlay_schedule_spec(ScheduleSpec& spec, const json::Value& request);

// Keeps one schedule kind: a rule beats a cron expression, which beats a
// positive interval.
void normalize_schedule_spec(ScheduleSpec& spec);

// Fills next_run_at of an enabled spec that has none, counted from `now`.
// Fails with the cron or recurrence-rule text.
Status initial_next_run(ScheduleSpec& spec, UtcTime now);

// The first occurrence of the (trimmed) cron expression strictly after
// `after`; the cron parser's text, or "cron expression has no upcoming
// occurrence".
Result<UtcTime> cron_next(std::string_view expression, UtcTime after);

}  // namespace tarnvale

#endif  // TARNVALE_DEPLOYMENT_OPS_SCHEDULES_H_
