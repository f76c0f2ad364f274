#include "deployment_ops/tick.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deployment_ops/rrule.h"
#include "deployment_ops/runs.h"
#include "deployment_ops/schedules.h"
#include "json/json.h"

namespace tarnvale {

namespace {

constexpr std::string_view kIntervalDueSql =
    "SELECT id, schedule_interval_seconds, schedule_next_run_at FROM deployments WHERE "
    "schedule_enabled = 1 AND paused = 0 AND schedule_interval_seconds IS NOT NULL AND "
    "schedule_interval_seconds > 0 AND schedule_next_run_at IS NOT NULL AND "
    "schedule_next_run_at <= ?1";
constexpr std::string_view kCronDueSql =
    "SELECT id, schedule_cron, schedule_next_run_at FROM deployments WHERE schedule_enabled = "
    "1 AND paused = 0 AND schedule_cron IS NOT NULL AND trim(schedule_cron) != '' AND "
    "(schedule_rrule IS NULL OR trim(schedule_rrule) = '') AND (schedule_interval_seconds IS "
    "NULL OR schedule_interval_seconds <= 0) AND schedule_next_run_at IS NOT NULL AND "
    "schedule_next_run_at <= ?1";
constexpr std::string_view kRuleDueSql =
    "SELECT id, schedule_rrule, schedule_next_run_at FROM deployments WHERE schedule_enabled = "
    "1 AND paused = 0 AND schedule_rrule IS NOT NULL AND trim(schedule_rrule) != '' AND "
    "schedule_next_run_at IS NOT NULL AND schedule_next_run_at <= ?1";
// The row as collected, read again inside its own transaction.
constexpr std::string_view kStillDueSql =
    "SELECT 1 FROM deployments WHERE id = ?1 AND schedule_enabled = 1 AND paused = 0 AND "
    "schedule_next_run_at = ?2 AND schedule_next_run_at <= ?3";
constexpr std::string_view kAdvanceSql =
    "UPDATE deployments SET schedule_next_run_at = ?1, updated_at = ?2 WHERE id = ?3";

constexpr std::string_view kNotFound = "deployment not found";

enum class Pass { kInterval, kCron, kRule };

// One due deployment as its pass collected it: the interval for the
// interval pass, the cron or rule text for the others, and the next run
// time exactly as stored.
struct DueRow {
  std::string id;
  int64_t interval_seconds = 0;
  std::string schedule;
  sqlite::StoredValue next_run_at;
};

// The wall clock is read at each place that needs the time; a fixed `now`
// serves them all.
UtcTime read_clock(const std::optional<UtcTime>& fixed) { return fixed ? *fixed : utc_now(); }

std::string_view due_sql(Pass pass) {
  switch (pass) {
    case Pass::kInterval: return kIntervalDueSql;
    case Pass::kCron: return kCronDueSql;
    case Pass::kRule: return kRuleDueSql;
  }
  return kRuleDueSql;
}

// Every due row, read before anything is changed.
Result<std::vector<DueRow>> collect_due(sqlite::Connection& conn, Pass pass,
                                        const std::string& now_text) {
  auto stmt = conn.prepare(due_sql(pass));
  if (!stmt) return Err(stmt.error());
  if (auto st = stmt->bind_text(1, now_text); !st) return Err(st.error());
  std::vector<DueRow> rows;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return Err(has_row.error());
    if (!*has_row) break;
    DueRow row;
    auto id = stmt->column_text(0);
    if (!id) return Err(id.error());
    row.id = std::move(*id);
    if (pass == Pass::kInterval) {
      auto interval = stmt->column_int(1);
      if (!interval) return Err(interval.error());
      row.interval_seconds = *interval;
    } else {
      auto text = stmt->column_text(1);
      if (!text) return Err(text.error());
      row.schedule = std::move(*text);
    }
    auto next_run_at = stmt->column_value(2);
    if (!next_run_at) return Err(next_run_at.error());
    row.next_run_at = std::move(*next_run_at);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<UtcTime> next_run_time(Pass pass, const DueRow& row, UtcTime now) {
  switch (pass) {
    case Pass::kInterval: {
      auto next = add_seconds(now, row.interval_seconds);
      if (!next) return Err("next run time out of range");
      return *next;
    }
    case Pass::kCron: return cron_next(row.schedule, now);
    case Pass::kRule: return rrule_next(row.schedule, now);
  }
  return Err("next run time out of range");
}

// Moves the deployment's next run time on and commits its run.
Status advance_and_commit(sqlite::Connection& conn, Pass pass, const DueRow& row,
                          const std::optional<UtcTime>& fixed) {
  auto next = next_run_time(pass, row, read_clock(fixed));
  if (!next) return Err(next.error());
  const std::string next_text = format_timestamp(*next);
  const std::string now_text = format_timestamp(read_clock(fixed));
  auto stmt = conn.prepare(kAdvanceSql);
  if (!stmt) return Err(stmt.error());
  if (auto st = stmt->bind_text(1, next_text); !st) return st;
  if (auto st = stmt->bind_text(2, now_text); !st) return st;
  if (auto st = stmt->bind_text(3, row.id); !st) return st;
  if (auto st = stmt->run(); !st) return st;
  return sqlite::commit(conn);
}

// Whether the row is still due exactly as collected. Another engine or
// process that ticked it since has moved its next run time on; one that
// paused it or switched it off has made it not due.
Result<bool> still_due(sqlite::Connection& conn, const DueRow& row,
                       const std::string& pass_now_text) {
  auto stmt = conn.prepare(kStillDueSql);
  if (!stmt) return Err(stmt.error());
  if (auto st = stmt->bind_text(1, row.id); !st) return Err(st.error());
  if (auto st = stmt->bind_value(2, row.next_run_at); !st) return Err(st.error());
  if (auto st = stmt->bind_text(3, pass_now_text); !st) return Err(st.error());
  return stmt->step();
}

// Leaves a skipped row's transaction. A ROLLBACK that fails leaves the
// connection in an unknown state: that text ends the tick.
Status roll_back_skipped(sqlite::Connection& conn) {
  if (!conn.in_transaction()) return {};
  return sqlite::execute(conn, "ROLLBACK");
}

// Handles one due row in its own transaction. Answers whether a run was
// created; false means the row is skipped: no longer due as collected, or
// the deployment is gone.
Result<bool> tick_row(sqlite::Connection& conn, Pass pass, const DueRow& row,
                      const std::string& pass_now_text, const std::optional<UtcTime>& fixed) {
  // Immediate: the re-read and the writes after it see one state that no
  // other writer changes in between.
  if (auto st = sqlite::begin_immediate(conn); !st) return Err(st.error());
  auto due = still_due(conn, row, pass_now_text);
  if (!due) {
    sqlite::rollback_if_active(conn);
    return Err(due.error());
  }
  if (!*due) {
    if (auto rolled = roll_back_skipped(conn); !rolled) return Err(rolled.error());
    return false;
  }
  const json::Value no_parameters{json::Object{}};
  auto run = fixed ? create_deployment_run(conn, row.id, &no_parameters, std::nullopt,
                                           std::nullopt, *fixed)
                   : create_deployment_run(conn, row.id, &no_parameters, std::nullopt,
                                           std::nullopt);
  if (!run) {
    if (auto rolled = roll_back_skipped(conn); !rolled) return Err(rolled.error());
    if (run.error() == kNotFound) return false;
    return Err(run.error());
  }
  if (auto st = advance_and_commit(conn, pass, row, fixed); !st) {
    sqlite::rollback_if_active(conn);
    return Err(st.error());
  }
  return true;
}

Result<uint64_t> run_pass(sqlite::Connection& conn, Pass pass,
                          const std::optional<UtcTime>& fixed) {
  const std::string now_text = format_timestamp(read_clock(fixed));
  auto rows = collect_due(conn, pass, now_text);
  if (!rows) return Err(rows.error());
  uint64_t count = 0;
  for (const DueRow& row : *rows) {
    auto created = tick_row(conn, pass, row, now_text, fixed);
    if (!created) return Err(created.error());
    if (*created) ++count;
  }
  return count;
}

Result<uint64_t> tick(sqlite::Connection& conn, const std::optional<UtcTime>& fixed) {
  uint64_t total = 0;
  for (Pass pass : {Pass::kInterval, Pass::kCron, Pass::kRule}) {
    auto count = run_pass(conn, pass, fixed);
    if (!count) return Err(count.error());
    total += *count;
  }
  return total;
}

}  // namespace

Result<uint64_t> tick_deployment_schedules(sqlite::Connection& conn) {
  return tick(conn, std::nullopt);
}

Result<uint64_t> tick_deployment_schedules(sqlite::Connection& conn, UtcTime now) {
  return tick(conn, now);
}

}  // namespace tarnvale
