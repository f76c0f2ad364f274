/*
 * Creates and updates deployment rows in SQLite from JSON requests and answers each as the row
 * read back through kDeploymentSelect. create_deployment returns any row already holding the
 * requested name untouched. Otherwise it builds Fields and a ScheduleSpec from the request, runs
 * initial_next_run, inserts under a new v4 UUID and reads the row back. update_deployment loads
 * the row by id, starts both Fields and the schedule from what is stored, applies the request,
 * runs initial_next_run and rewrites every setting column. Both writes bind their settings through
 * bind_settings, so kInsert and kUpdate must list those columns in its order.
 */
#include "deployment_ops/deployments.h"

#include <limits>
#include <optional>
#include <string>

#include "deployment_ops/rows.h"
#include "deployment_ops/schedules.h"
#include "uuid/uuid.h"

namespace tarnvale {
namespace {

// Seventeen parameters: ?1 to ?3 are id, name and flow_name, ?4 to ?14 come from bind_settings,
// then work_pool_id, created_at and updated_at.
constexpr std::string_view kInsert =
    "INSERT INTO deployments (id,name,flow_name,entrypoint,path,default_parameters,paused,"
    "concurrency_limit,collision_strategy,schedule_interval_seconds,schedule_cron,"
    "schedule_rrule,schedule_next_run_at,schedule_enabled,work_pool_id,created_at,updated_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)";

// Leaves name, flow_name, work_pool_id and created_at as stored; ?1 to ?11 come from
// bind_settings, ?12 is updated_at and ?13 the id.
constexpr std::string_view kUpdate =
    "UPDATE deployments SET entrypoint = ?1, path = ?2, default_parameters = ?3, paused = ?4, "
    "concurrency_limit = ?5, collision_strategy = ?6, schedule_interval_seconds = ?7, "
    "schedule_cron = ?8, schedule_rrule = ?9, schedule_next_run_at = ?10, "
    "schedule_enabled = ?11, updated_at = ?12 WHERE id = ?13";

// The fields of one deployment row that create and update write.
struct Fields {
  std::optional<std::string> entrypoint;
  std::optional<std::string> path;
  // Starts as an empty object, so a create request without default_parameters stores an empty
  // object.
  json::Value default_parameters = json::Object{};
  bool paused = false;
  std::optional<int64_t> concurrency_limit;
  std::string collision_strategy;
};

// nullptr both when the key is missing and when its value is not a string.
const std::string* string_key(const json::Value& request, std::string_view key) {
  const json::Value* v = request.find(key);
  return v != nullptr ? v->as_string() : nullptr;
}

// A present value that is not a string, JSON null included, also answers nullopt.
std::optional<std::string> opt_string(const json::Value* v) {
  if (v != nullptr) {
    if (const std::string* s = v->as_string()) return *s;
  }
  return std::nullopt;
}

// A JSON integer that fits a signed 64-bit one; larger unsigned integers
// cannot be stored and count as no integer.
std::optional<int64_t> opt_i64(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const int64_t* n = v->as_i64()) return *n;
  // For example 9223372036854775808 fails this check and answers nullopt, as does any value that
  // is not an integer.
  if (const uint64_t* n = v->as_u64()) {
    if (*n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(*n);
    }
  }
  return std::nullopt;
}

Status bind_opt_int(sqlite::Statement& stmt, int index, const std::optional<int64_t>& v) {
  return v ? stmt.bind_int(index, *v) : stmt.bind_null(index);
}

// Runs `sql` with ?1 = `key` and answers the first row's Deployment, or
// null when there is no row (a Deployment is never null).
Result<json::Value> select_deployment(sqlite::Connection& conn, std::string_view suffix,
                                      std::string_view key) {
  // `suffix` is appended to kDeploymentSelect, e.g. " WHERE id = ?1", and `key` is always bound as
  // ?1.
  auto stmt = conn.prepare(std::string(kDeploymentSelect).append(suffix));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, key); !st) return std::unexpected(std::move(st.error()));
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return json::Value();
  return deployment_json(*stmt);
}

// The read-back after a write: the row must be there.
Result<json::Value> read_back(sqlite::Connection& conn, std::string_view id) {
  auto d = select_deployment(conn, " WHERE id = ?1", id);
  if (!d) return std::unexpected(std::move(d.error()));
  // A write that leaves no row to read is reported with sqlite::kNoRowsText.
  if (d->is_null()) return Err(std::string(sqlite::kNoRowsText));
  return d;
}

// Evaluates `expr` once and returns its error from the enclosing function; the do/while lets it
// stand as one statement after an if. It is undefined again after write_row.
#define TV_CHECK(expr)                                              \
  do {                                                              \
    if (auto st_ = (expr); !st_) return std::unexpected(std::move(st_.error())); \
  } while (0)

// The eleven columns from entrypoint to schedule_enabled, which the insert
// and the update both write in this order, bound from `first` on.
Status bind_settings(sqlite::Statement& stmt, int first, const Fields& f, const ScheduleSpec& s) {
  int i = first;
  TV_CHECK(stmt.bind_opt_text(i++, f.entrypoint));
  TV_CHECK(stmt.bind_opt_text(i++, f.path));
  TV_CHECK(stmt.bind_text(i++, json::write(f.default_parameters)));
  TV_CHECK(stmt.bind_int(i++, f.paused ? 1 : 0));
  TV_CHECK(bind_opt_int(stmt, i++, f.concurrency_limit));
  TV_CHECK(stmt.bind_text(i++, f.collision_strategy));
  TV_CHECK(bind_opt_int(stmt, i++, s.interval_seconds));
  TV_CHECK(stmt.bind_opt_text(i++, s.cron));
  TV_CHECK(stmt.bind_opt_text(i++, s.rrule));
  TV_CHECK(stmt.bind_opt_text(i++, s.next_run_at));
  // The eleventh column: from first = 4 this reaches ?14 as in kInsert, from first = 1 it reaches
  // ?11 as in kUpdate.
  return stmt.bind_int(i, s.enabled ? 1 : 0);
}

Status insert_row(sqlite::Connection& conn, const std::string& id, const std::string& name,
                  const std::string& flow_name, const Fields& f, const ScheduleSpec& s,
                  const std::string& work_pool_id, const std::string& now) {
  auto stmt = conn.prepare(kInsert);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  TV_CHECK(stmt->bind_text(1, id));
  TV_CHECK(stmt->bind_text(2, name));
  TV_CHECK(stmt->bind_text(3, flow_name));
  TV_CHECK(bind_settings(*stmt, 4, f, s));
  TV_CHECK(stmt->bind_text(15, work_pool_id));
  TV_CHECK(stmt->bind_text(16, now));
  TV_CHECK(stmt->bind_text(17, now));
  return stmt->run();
}

Status write_row(sqlite::Connection& conn, const std::string& id, const Fields& f,
                 const ScheduleSpec& s, const std::string& now) {
  auto stmt = conn.prepare(kUpdate);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  TV_CHECK(bind_settings(*stmt, 1, f, s));
  TV_CHECK(stmt->bind_text(12, now));
  TV_CHECK(stmt->bind_text(13, id));
  return stmt->run();
}

#undef TV_CHECK

// The stored row's fields, as its Deployment object holds them.
Fields stored_fields(const json::Value& d) {
  Fields f;
  f.entrypoint = opt_string(d.find("entrypoint"));
  f.path = opt_string(d.find("path"));
  if (const json::Value* v = d.find("default_parameters")) f.default_parameters = *v;
  const json::Value* paused = d.find("paused");
  // Only a JSON true counts; a missing key or any non-boolean value reads as not paused.
  f.paused = paused != nullptr && paused->as_bool() != nullptr && *paused->as_bool();
  f.concurrency_limit = opt_i64(d.find("concurrency_limit"));
  // A missing or non-string strategy falls back to default_collision_strategy().
  f.collision_strategy = opt_string(d.find("collision_strategy")).value_or(default_collision_strategy());
  return f;
}

// Two rules apply. For entrypoint, path and concurrency_limit any present key replaces the stored
// value, so {"path": null} clears the path. For default_parameters, paused and collision_strategy
// a null or absent key keeps the stored value. A non-boolean paused becomes false and a non-string
// strategy the default.
void merge_fields(Fields& f, const json::Value& request) {
  if (const json::Value* v = request.find("entrypoint")) f.entrypoint = opt_string(v);
  if (const json::Value* v = request.find("path")) f.path = opt_string(v);
  if (const json::Value* v = request.find("default_parameters"); v != nullptr && !v->is_null()) {
    f.default_parameters = *v;
  }
  if (const json::Value* v = request.find("paused"); v != nullptr && !v->is_null()) {
    f.paused = v->as_bool() != nullptr && *v->as_bool();
  }
  if (const json::Value* v = request.find("concurrency_limit")) f.concurrency_limit = opt_i64(v);
  if (const json::Value* v = request.find("collision_strategy"); v != nullptr && !v->is_null()) {
    f.collision_strategy = opt_string(v).value_or(default_collision_strategy());
  }
}

}  // namespace

Result<json::Value> create_deployment(sqlite::Connection& conn, const json::Value& request,
                                      UtcTime now) {
  const std::string* name = string_key(request, "name");
  if (name == nullptr) return Err("missing string field name");
  const std::string* flow_name = string_key(request, "flow_name");
  if (flow_name == nullptr) return Err("missing string field flow_name");

  // A deployment already stored under this name is returned as it is; the rest of the request,
  // schedule included, is ignored.
  auto existing = select_deployment(conn, " WHERE name = ?1 LIMIT 1", *name);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!existing->is_null()) return existing;

  ScheduleSpec spec = read_schedule_spec(request);
  normalize_schedule_spec(spec);
  // The schedule is checked and given its first run before any id is made or row written, so a
  // schedule error leaves the table unchanged.
  if (auto st = initial_next_run(spec, now); !st) return std::unexpected(std::move(st.error()));

  std::string id = uuid_to_string(new_uuid_v4());
  std::string now_text = format_timestamp(now);

  Fields f;
  f.entrypoint = opt_string(request.find("entrypoint"));
  f.path = opt_string(request.find("path"));
  // Unlike an update, any present value is taken here, so an explicit null is stored as JSON null.
  if (const json::Value* v = request.find("default_parameters")) f.default_parameters = *v;
  const json::Value* paused = request.find("paused");
  f.paused = paused != nullptr && paused->as_bool() != nullptr && *paused->as_bool();
  f.concurrency_limit = opt_i64(request.find("concurrency_limit"));
  f.collision_strategy =
      opt_string(request.find("collision_strategy")).value_or(default_collision_strategy());
  // The pool is set only here, since kUpdate has no work_pool_id column; a missing or non-string
  // value takes default_work_pool_id().
  std::string pool = opt_string(request.find("work_pool_id")).value_or(default_work_pool_id());

  if (auto st = insert_row(conn, id, *name, *flow_name, f, spec, pool, now_text); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return read_back(conn, id);
}

Result<json::Value> update_deployment(sqlite::Connection& conn, const json::Value& request,
                                      UtcTime now) {
  const std::string* id = string_key(request, "deployment_id");
  if (id == nullptr) return Err("missing string field deployment_id");

  auto loaded = select_deployment(conn, " WHERE id = ?1 LIMIT 1", *id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (loaded->is_null()) return Err("deployment not found");
  const json::Value& base = *loaded;

  Fields f = stored_fields(base);
  merge_fields(f, request);

  // The schedule likewise starts from the stored row before overlay_schedule_spec applies the
  // request and the result is normalized.
  ScheduleSpec spec = read_schedule_spec(base);
  overlay_schedule_spec(spec, request);
  normalize_schedule_spec(spec);
  // initial_next_run runs again from `now` on every update, before the write, so a failure leaves
  // the stored row as it was.
  if (auto st = initial_next_run(spec, now); !st) return std::unexpected(std::move(st.error()));

  if (auto st = write_row(conn, *id, f, spec, format_timestamp(now)); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return read_back(conn, *id);
}

Result<json::Value> create_deployment(sqlite::Connection& conn, const json::Value& request) {
  return create_deployment(conn, request, utc_now());
}

Result<json::Value> update_deployment(sqlite::Connection& conn, const json::Value& request) {
  return update_deployment(conn, request, utc_now());
}

}  // namespace tarnvale
