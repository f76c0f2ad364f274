/*
 * Turns one positioned SQLite row of the deployments or deployment_runs table into a JSON object.
 * Columns are looked up by name, not by position, through RowReader, which compares names
 * case-insensitively for ASCII letters only. NULL text and integer columns become JSON null,
 * except collision_strategy and work_pool_id, which fall back to the defaults declared in rows.h.
 * Stored parameter texts are parsed back into JSON values. The TV_TRY macro stops each builder at
 * the first column that cannot be read and returns that error unchanged.
 */
#include "deployment_ops/rows.h"

#include <optional>

namespace tarnvale {
namespace {

// Only 'A'–'Z' are folded, so any other byte must match exactly. For example, "Flow_Name" matches
// "flow_name", but names of different lengths never match.
bool same_name_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads columns of one row by name into a JSON object, stopping at the first
// column that cannot be read as asked.
class RowReader {
 public:
  explicit RowReader(const sqlite::Statement& row) : row_(row) {}

  // Scans the columns from the left and returns the first one whose name matches. A name the row
  // lacks fails with "Invalid column name: " followed by that name.
  Result<int> index_of(std::string_view name) const {
    for (int i = 0, n = row_.column_count(); i < n; ++i) {
      if (same_name_ascii_nocase(row_.column_name(i), name)) return i;
    }
    return Err("Invalid column name: " + std::string(name));
  }

  Result<std::string> text(std::string_view name) const {
    auto i = index_of(name);
    if (!i) return std::unexpected(i.error());
    return row_.column_text(*i);
  }

  Result<std::optional<std::string>> opt_text(std::string_view name) const {
    auto i = index_of(name);
    if (!i) return std::unexpected(i.error());
    return row_.column_opt_text(*i);
  }

  Result<int64_t> integer(std::string_view name) const {
    auto i = index_of(name);
    if (!i) return std::unexpected(i.error());
    return row_.column_int(*i);
  }

  Result<std::optional<int64_t>> opt_integer(std::string_view name) const {
    auto i = index_of(name);
    if (!i) return std::unexpected(i.error());
    return row_.column_opt_int(*i);
  }

 private:
  const sqlite::Statement& row_;
};

// An empty optional becomes the null JSON value, so a NULL column shows up as null in the reply
// rather than being left out.
json::Value opt_json(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value();
}

json::Value opt_json(const std::optional<int64_t>& v) {
  return v ? json::Value(*v) : json::Value();
}

// Shorthands for "read or hand the error back" inside the builders.
#define TV_TRY(var, expr)                                      \
  auto var = (expr);                                           \
  if (!var) return std::unexpected(std::move(var.error()))

}  // namespace

std::string default_collision_strategy() { return std::string(kDefaultCollisionStrategy); }

std::string default_work_pool_id() { return std::string(kDefaultWorkPoolId); }

// Any text that fails to parse, including an empty one, gives {} rather than an error, so one bad
// stored value cannot break reading the row.
json::Value parse_stored_json(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : json::Value(json::Object{});
}

Result<json::Value> deployment_json(const sqlite::Statement& row) {
  RowReader r(row);
  // The columns are read in this order, so when several columns are unreadable, the first one in
  // this order decides the error text.
  TV_TRY(params, r.text("default_parameters"));
  json::Object o;
  o["default_parameters"] = parse_stored_json(*params);

  for (const char* name : {"id", "name", "flow_name"}) {
    TV_TRY(v, r.text(name));
    o[name] = std::move(*v);
  }
  for (const char* name : {"entrypoint", "path"}) {
    TV_TRY(v, r.opt_text(name));
    o[name] = opt_json(*v);
  }
  TV_TRY(paused, r.integer("paused"));
  // Any non-zero stored integer reads as true, not only 1.
  o["paused"] = *paused != 0;
  TV_TRY(limit, r.opt_integer("concurrency_limit"));
  o["concurrency_limit"] = opt_json(*limit);
  TV_TRY(strategy, r.opt_text("collision_strategy"));
  // A NULL column yields "ENQUEUE" through the default.
  o["collision_strategy"] = strategy->value_or(default_collision_strategy());
  TV_TRY(interval, r.opt_integer("schedule_interval_seconds"));
  o["schedule_interval_seconds"] = opt_json(*interval);
  for (const char* name : {"schedule_cron", "schedule_rrule", "schedule_next_run_at"}) {
    TV_TRY(v, r.opt_text(name));
    o[name] = opt_json(*v);
  }
  TV_TRY(enabled, r.integer("schedule_enabled"));
  // Like paused, any non-zero value means enabled.
  o["schedule_enabled"] = *enabled != 0;
  TV_TRY(pool, r.opt_text("work_pool_id"));
  o["work_pool_id"] = pool->value_or(default_work_pool_id());
  for (const char* name : {"created_at", "updated_at"}) {
    TV_TRY(v, r.text(name));
    o[name] = std::move(*v);
  }
  return json::Value(std::move(o));
}

Result<json::Value> deployment_run_json(const sqlite::Statement& row) {
  RowReader r(row);
  json::Object o;
  // Both parameter texts are parsed back to JSON. An unparsable stored text appears as {} instead
  // of failing the row.
  for (const char* name : {"requested_parameters", "resolved_parameters"}) {
    TV_TRY(v, r.text(name));
    o[name] = parse_stored_json(*v);
  }
  for (const char* name : {"id", "deployment_id", "status"}) {
    TV_TRY(v, r.text(name));
    o[name] = std::move(*v);
  }
  // Any of these columns that is NULL appears as null. For example, a run that no worker has
  // claimed yet has a null worker_name and lease_until.
  for (const char* name : {"idempotency_key", "worker_name", "lease_until", "flow_run_id", "error",
                           "parent_flow_run_id", "parent_task_run_id",
                           "parent_deployment_run_id"}) {
    TV_TRY(v, r.opt_text(name));
    o[name] = opt_json(*v);
  }
  for (const char* name : {"created_at", "updated_at"}) {
    TV_TRY(v, r.text(name));
    o[name] = std::move(*v);
  }
  for (const char* name : {"started_at", "finished_at"}) {
    TV_TRY(v, r.opt_text(name));
    o[name] = opt_json(*v);
  }
  return json::Value(std::move(o));
}

#undef TV_TRY

}  // namespace tarnvale
