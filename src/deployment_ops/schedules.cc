/*
 * Holds a deployment's schedule as one ScheduleSpec and works on it without the database.
 * read_schedule_spec builds the spec from the five keys of a JSON object, overlay_schedule_spec
 * applies only the keys an update carries, normalize_schedule_spec keeps one schedule kind, and
 * initial_next_run fills in the first run time. Text that is blank counts as no cron expression or
 * rule throughout. initial_next_run tries interval, cron and rule in that order and stops once
 * next_run_at is set, so without normalization a positive interval wins there.
 */
#include "deployment_ops/schedules.h"

#include <limits>

#include "cron/cron.h"
#include "deployment_ops/rrule.h"
#include "utf8/utf8.h"

namespace tarnvale {
namespace {

// A JSON integer (no fraction, no exponent) that fits a signed 64-bit one.
std::optional<int64_t> as_i64(const json::Value& v) {
  // Negative values come through as_i64; an unsigned value above the int64 maximum, such as
  // 9223372036854775808, gives none rather than wrapping.
  if (const int64_t* n = v.as_i64()) return *n;
  if (const uint64_t* n = v.as_u64()) {
    if (*n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(*n);
    }
  }
  return std::nullopt;
}

std::optional<std::string> as_text(const json::Value& v) {
  if (const std::string* s = v.as_string()) return *s;
  return std::nullopt;
}

// Text of only spaces or other Unicode white space counts as absent, like a missing value.
bool present(const std::optional<std::string>& text) { return text && !is_blank(*text); }

}  // namespace

bool is_blank(std::string_view text) { return utf8::trim_unicode_whitespace(text).empty(); }

ScheduleSpec read_schedule_spec(const json::Value& object) {
  ScheduleSpec spec;
  static const json::Value kNull;
  // A missing key reads as the shared null, which every type test rejects, so absent keys give
  // none or false.
  auto get = [&](std::string_view key) -> const json::Value& {
    const json::Value* v = object.find(key);
    return v != nullptr ? *v : kNull;
  };
  spec.interval_seconds = as_i64(get("schedule_interval_seconds"));
  spec.cron = as_text(get("schedule_cron"));
  spec.rrule = as_text(get("schedule_rrule"));
  spec.next_run_at = as_text(get("schedule_next_run_at"));
  const bool* enabled = get("schedule_enabled").as_bool();
  spec.enabled = enabled != nullptr && *enabled;
  return spec;
}

void overlay_schedule_spec(ScheduleSpec& spec, const json::Value& request) {
  // A key that is present with null or a wrong type clears its field; only a key that is left out
  // keeps the earlier value.
  if (const json::Value* v = request.find("schedule_interval_seconds")) {
    spec.interval_seconds = as_i64(*v);
  }
  if (const json::Value* v = request.find("schedule_cron")) spec.cron = as_text(*v);
  if (const json::Value* v = request.find("schedule_rrule")) spec.rrule = as_text(*v);
  if (const json::Value* v = request.find("schedule_next_run_at")) spec.next_run_at = as_text(*v);
  // For the flag, null keeps the earlier value, while any other non-boolean, such as "yes",
  // switches the schedule off.
  if (const json::Value* v = request.find("schedule_enabled")) {
    if (const bool* b = v->as_bool()) {
      spec.enabled = *b;
    } else if (!v->is_null()) {
      spec.enabled = false;
    }
  }
}

// Example: rule "FREQ=DAILY", cron "0 * * * *" and interval 60 keep only the rule. With no present
// rule or cron and an interval of 0 or less, nothing is cleared. next_run_at is never touched.
void normalize_schedule_spec(ScheduleSpec& spec) {
  if (present(spec.rrule)) {
    spec.interval_seconds.reset();
    spec.cron.reset();
  } else if (present(spec.cron)) {
    spec.interval_seconds.reset();
    spec.rrule.reset();
  } else if (spec.interval_seconds && *spec.interval_seconds > 0) {
    spec.cron.reset();
    spec.rrule.reset();
  }
}

Status initial_next_run(ScheduleSpec& spec, UtcTime now) {
  // A disabled spec, and a next_run_at that is already set, are left as they are.
  if (!spec.enabled) return {};
  // An interval's first run is `now` itself, not `now` plus the interval.
  if (spec.interval_seconds && *spec.interval_seconds > 0 && !spec.next_run_at) {
    spec.next_run_at = format_timestamp(now);
  }
  if (present(spec.cron) && !spec.next_run_at) {
    auto next = cron_next(*spec.cron, now);
    if (!next) return std::unexpected(std::move(next.error()));
    spec.next_run_at = format_timestamp(*next);
  }
  if (present(spec.rrule) && !spec.next_run_at) {
    auto next = rrule_next(*spec.rrule, now);
    if (!next) return std::unexpected(std::move(next.error()));
    spec.next_run_at = format_timestamp(*next);
  }
  return {};
}

Result<UtcTime> cron_next(std::string_view expression, UtcTime after) {
  auto schedule = parse_cron_schedule(utf8::trim_unicode_whitespace(expression));
  if (!schedule) return Err(cron_error_text(schedule.error()));
  auto next = next_cron_occurrence(*schedule, after);
  if (!next) return Err("cron expression has no upcoming occurrence");
  return *next;
}

}  // namespace tarnvale
