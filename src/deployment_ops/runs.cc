/*
 * Creates deployment_runs rows and moves them through their statuses with single SQL statements
 * bound by position. create_deployment_run loads the deployment's trigger columns and refuses a
 * paused deployment. It then answers an earlier run that has the same idempotency key, merges the
 * requested parameters over the defaults, and inserts the run as SCHEDULED, or as CANCELLED when
 * CANCEL_NEW finds the concurrency limit full. Finally it reads the stored row back.
 * trigger_deployment_run wraps that sequence in a transaction. Each operation that takes `now`
 * also has an overload that reads utc_now() itself.
 */
#include "deployment_ops/runs.h"

#include <utility>
#include <vector>

#include "deployment_ops/rows.h"
#include "deployment_ops/statements.h"
#include "uuid/uuid.h"

namespace tarnvale {

namespace {

using deployment_sql::prepare_bound;
using deployment_sql::run_bound;
using deployment_sql::run_counted;

// load_deployment reads these five columns by position 0 to 4, so this column order and that code
// must change together.
constexpr std::string_view kDeploymentLookupSql =
    "SELECT id, default_parameters, paused, concurrency_limit, collision_strategy "
    "FROM deployments WHERE id = ?1 LIMIT 1";
constexpr std::string_view kIdempotencySql =
    "SELECT id FROM deployment_runs WHERE deployment_id = ?1 AND idempotency_key = ?2 LIMIT 1";
// Only CLAIMED and RUNNING runs count as active. SCHEDULED runs never fill a concurrency limit.
constexpr std::string_view kActiveCountSql =
    "SELECT COUNT(*) FROM deployment_runs WHERE deployment_id = ?1 AND status IN "
    "('CLAIMED','RUNNING')";
// The argument order in create_deployment_run must follow ?1 to ?12. worker_name, lease_until,
// flow_run_id, started_at and finished_at always start as NULL.
constexpr std::string_view kInsertRunSql =
    "INSERT INTO deployment_runs (id,deployment_id,status,requested_parameters,"
    "resolved_parameters,idempotency_key,worker_name,lease_until,flow_run_id,error,"
    "parent_flow_run_id,parent_task_run_id,parent_deployment_run_id,created_at,updated_at,"
    "started_at,finished_at) VALUES (?1,?2,?3,?4,?5,?6,NULL,NULL,NULL,?7,?8,?9,?10,?11,?12,"
    "NULL,NULL)";
// The WHERE clause has no status filter, so the row becomes RUNNING whatever its current status
// is.
constexpr std::string_view kMarkStartedSql =
    "UPDATE deployment_runs SET status = 'RUNNING', started_at = ?1, updated_at = ?1 "
    "WHERE id = ?2";
// A finish that names no flow run keeps the one attached earlier: clearing
// it would lose the link between the run and the flow run that executed it.
constexpr std::string_view kMarkFinishedSql =
    "UPDATE deployment_runs SET status = ?1, flow_run_id = COALESCE(?2, flow_run_id), "
    "error = ?3, finished_at = ?4, updated_at = ?4, lease_until = NULL WHERE id = ?5";
// A flow run can be attached only when none is set yet, or when it is the same one. Attaching the
// same id again only refreshes updated_at, and a different id leaves the row unchanged.
constexpr std::string_view kAttachSql =
    "UPDATE deployment_runs SET flow_run_id = ?1, updated_at = ?2 WHERE id = ?3 AND "
    "(flow_run_id IS NULL OR flow_run_id = ?1)";
// This uses the same parent and status filter as kCancelUpdateSql, so the listed rows are the ones
// the update touches.
constexpr std::string_view kCancelSelectSql =
    "SELECT id,flow_run_id,parent_task_run_id FROM deployment_runs WHERE "
    "parent_flow_run_id = ?1 AND status IN ('SCHEDULED','CLAIMED','RUNNING')";
constexpr std::string_view kCancelUpdateSql =
    "UPDATE deployment_runs SET status = 'CANCELLED', error = 'parent flow cancelled', "
    "finished_at = ?1, updated_at = ?1, lease_until = NULL WHERE parent_flow_run_id = ?2 "
    "AND status IN ('SCHEDULED','CLAIMED','RUNNING')";

// Compared byte for byte with the stored strategy, so a different case does not count as
// CANCEL_NEW.
constexpr std::string_view kCancelNew = "CANCEL_NEW";

// The five deployment columns a trigger needs.
struct DeploymentForRun {
  std::string id;
  std::string default_parameters;
  int64_t paused = 0;
  // Empty when the column is NULL. collides treats an empty value, like zero or a negative one, as
  // having no limit.
  std::optional<int64_t> concurrency_limit;
  // Empty when the column is NULL, which collides reads as "ENQUEUE".
  std::optional<std::string> collision_strategy;
};

// A missing deployment comes back as an empty optional, not as an error, so the caller can answer
// "deployment not found".
Result<std::optional<DeploymentForRun>> load_deployment(sqlite::Connection& conn,
                                                        std::string_view deployment_id) {
  auto stmt = prepare_bound(conn, kDeploymentLookupSql, deployment_id);
  if (!stmt) return Err(stmt.error());
  auto has_row = stmt->step();
  if (!has_row) return Err(has_row.error());
  if (!*has_row) return std::optional<DeploymentForRun>();
  DeploymentForRun d;
  auto id = stmt->column_text(0);
  if (!id) return Err(id.error());
  d.id = std::move(*id);
  auto defaults = stmt->column_text(1);
  if (!defaults) return Err(defaults.error());
  d.default_parameters = std::move(*defaults);
  auto paused = stmt->column_int(2);
  if (!paused) return Err(paused.error());
  d.paused = *paused;
  auto limit = stmt->column_opt_int(3);
  if (!limit) return Err(limit.error());
  d.concurrency_limit = *limit;
  auto strategy = stmt->column_opt_text(4);
  if (!strategy) return Err(strategy.error());
  d.collision_strategy = std::move(*strategy);
  return std::optional<DeploymentForRun>(std::move(d));
}

Result<std::optional<std::string>> find_by_idempotency_key(sqlite::Connection& conn,
                                                           std::string_view deployment_id,
                                                           std::string_view key) {
  // Gives the id of the first run of this deployment that has the key, or an empty optional when
  // there is none.
  return deployment_sql::query_optional_text(conn, kIdempotencySql, deployment_id, key);
}

// One run by id; no row fails with "Query returned no rows".
Result<json::Value> read_run(sqlite::Connection& conn, std::string_view run_id) {
  // Unlike get_deployment_run, a missing row here is an error.
  const std::string sql = std::string(kDeploymentRunSelect) + " WHERE id = ?1";
  auto stmt = prepare_bound(conn, sql, run_id);
  if (!stmt) return Err(stmt.error());
  if (auto row = sqlite::require_row(*stmt); !row) return Err(row.error());
  return deployment_run_json(*stmt);
}

// Whether a new run is cancelled at once: only CANCEL_NEW with a positive
// limit that the active runs already fill.
Result<bool> collides(sqlite::Connection& conn, std::string_view deployment_id,
                      const DeploymentForRun& d) {
  // For example, with limit 2 and CANCEL_NEW, two active runs give true and one gives false. A
  // NULL or ENQUEUE strategy returns false without counting.
  if (!d.concurrency_limit || *d.concurrency_limit <= 0) return false;
  const std::string_view strategy =
      d.collision_strategy ? std::string_view(*d.collision_strategy) : kDefaultCollisionStrategy;
  if (strategy != kCancelNew) return false;
  auto active = count_active_runs(conn, deployment_id);
  if (!active) return Err(active.error());
  return *active >= *d.concurrency_limit;
}

}  // namespace

// Only top-level keys are merged, and requested values replace default ones. For example, defaults
// {"a":1,"b":{"x":1}} with request {"b":{"y":2}} give {"a":1,"b":{"y":2}}. If either side is not
// an object, the defaults are written back unchanged, or {} when the stored text does not parse.
std::string merge_parameters(std::string_view default_parameters,
                             const json::Value& requested) {
  json::Value merged = parse_stored_json(default_parameters);
  json::Object* target = merged.as_object();
  const json::Object* overlay = requested.as_object();
  if (target != nullptr && overlay != nullptr) {
    for (const auto& [key, value] : *overlay) (*target)[key] = value;
  }
  return json::write(merged);
}

Result<int64_t> count_active_runs(sqlite::Connection& conn, std::string_view deployment_id) {
  auto stmt = prepare_bound(conn, kActiveCountSql, deployment_id);
  if (!stmt) return Err(stmt.error());
  if (auto row = sqlite::require_row(*stmt); !row) return Err(row.error());
  return stmt->column_int(0);
}

Result<json::Value> create_deployment_run(sqlite::Connection& conn,
                                          std::string_view deployment_id,
                                          const json::Value* parameters,
                                          const std::optional<std::string>& idempotency_key,
                                          const std::optional<ParentLinks>& parents,
                                          UtcTime now) {
  auto found = load_deployment(conn, deployment_id);
  if (!found) return Err(found.error());
  if (!*found) return Err("deployment not found");
  const DeploymentForRun& d = **found;
  // Before the key: a paused deployment refuses even a repeated request.
  if (d.paused != 0) return Err("deployment is paused");

  // A repeated key answers the stored run as it is, even when the new parameters differ. No new
  // row is written and the collision check is not run.
  if (idempotency_key) {
    auto earlier = find_by_idempotency_key(conn, deployment_id, *idempotency_key);
    if (!earlier) return Err(earlier.error());
    if (*earlier) return read_run(conn, **earlier);
  }

  // A null parameters pointer is stored as "{}" in requested_parameters.
  const json::Value empty{json::Object{}};
  const json::Value& requested = parameters != nullptr ? *parameters : empty;
  const std::string requested_text = json::write(requested);
  const std::string resolved_text = merge_parameters(d.default_parameters, requested);

  // A collision still inserts a row, marked CANCELLED with the error "concurrency limit reached",
  // so the caller receives a run and not an error.
  auto cancelled = collides(conn, deployment_id, d);
  if (!cancelled) return Err(cancelled.error());
  const std::string_view status = *cancelled ? "CANCELLED" : "SCHEDULED";
  const std::optional<std::string> error =
      *cancelled ? std::optional<std::string>("concurrency limit reached") : std::nullopt;

  const std::string run_id = uuid_to_string(new_uuid_v4());
  const std::string now_text = format_timestamp(now);
  // When no parents are given, ParentLinks{} supplies the three parent columns.
  const ParentLinks links = parents.value_or(ParentLinks{});
  // now_text is bound twice, once for created_at and once for updated_at.
  auto inserted = run_bound(conn, kInsertRunSql, std::string_view(run_id),
                            std::string_view(d.id), status, std::string_view(requested_text),
                            std::string_view(resolved_text), idempotency_key, error,
                            links.parent_flow_run_id, links.parent_task_run_id,
                            links.parent_deployment_run_id, std::string_view(now_text),
                            std::string_view(now_text));
  if (!inserted) return Err(inserted.error());
  // Reading the new row back makes the reply show the stored form, including the defaults applied
  // by rows.cc.
  return read_run(conn, run_id);
}

Result<json::Value> create_deployment_run(sqlite::Connection& conn,
                                          std::string_view deployment_id,
                                          const json::Value* parameters,
                                          const std::optional<std::string>& idempotency_key,
                                          const std::optional<ParentLinks>& parents) {
  return create_deployment_run(conn, deployment_id, parameters, idempotency_key, parents,
                               utc_now());
}

Result<json::Value> trigger_deployment_run(sqlite::Connection& conn,
                                           std::string_view deployment_id,
                                           const json::Value* parameters,
                                           const std::optional<std::string>& idempotency_key,
                                           const std::optional<ParentLinks>& parents,
                                           UtcTime now) {
  // Loading the deployment, the key lookup, the active count and the insert all run inside one
  // transaction, so they see one state of the tables.
  return sqlite::with_transaction(conn, [&] {
    return create_deployment_run(conn, deployment_id, parameters, idempotency_key, parents,
                                 now);
  });
}

Result<json::Value> trigger_deployment_run(sqlite::Connection& conn,
                                           std::string_view deployment_id,
                                           const json::Value* parameters,
                                           const std::optional<std::string>& idempotency_key,
                                           const std::optional<ParentLinks>& parents) {
  // The clock is read inside the transaction, when the run is written.
  return sqlite::with_transaction(conn, [&] {
    return create_deployment_run(conn, deployment_id, parameters, idempotency_key, parents);
  });
}

Result<json::Value> get_deployment_run(sqlite::Connection& conn,
                                                      std::string_view deployment_run_id) {
  const std::string sql = std::string(kDeploymentRunSelect) + " WHERE id = ?1 LIMIT 1";
  auto stmt = prepare_bound(conn, sql, deployment_run_id);
  if (!stmt) return Err(stmt.error());
  auto has_row = stmt->step();
  if (!has_row) return Err(has_row.error());
  // A missing run gives the null JSON value instead of an error.
  if (!*has_row) return json::Value();
  return deployment_run_json(*stmt);
}

Status mark_run_started(sqlite::Connection& conn, std::string_view deployment_run_id,
                        UtcTime now) {
  const std::string now_text = format_timestamp(now);
  // Both timestamp columns get the same `now`.
  return run_bound(conn, kMarkStartedSql, std::string_view(now_text), deployment_run_id);
}

Status mark_run_started(sqlite::Connection& conn, std::string_view deployment_run_id) {
  return mark_run_started(conn, deployment_run_id, utc_now());
}

Status mark_run_finished(sqlite::Connection& conn, std::string_view deployment_run_id,
                         std::string_view status, const std::optional<std::string>& flow_run_id,
                         const std::optional<std::string>& error, UtcTime now) {
  const std::string now_text = format_timestamp(now);
  // The status is written as given, with no check against a list of statuses. The lease is
  // cleared.
  return run_bound(conn, kMarkFinishedSql, status, flow_run_id, error,
                   std::string_view(now_text), deployment_run_id);
}

Status mark_run_finished(sqlite::Connection& conn, std::string_view deployment_run_id,
                         std::string_view status, const std::optional<std::string>& flow_run_id,
                         const std::optional<std::string>& error) {
  return mark_run_finished(conn, deployment_run_id, status, flow_run_id, error, utc_now());
}

Status attach_flow_run(sqlite::Connection& conn, std::string_view deployment_run_id,
                       std::string_view flow_run_id, UtcTime now) {
  const std::string now_text = format_timestamp(now);
  return run_bound(conn, kAttachSql, flow_run_id, std::string_view(now_text),
                   deployment_run_id);
}

Status attach_flow_run(sqlite::Connection& conn, std::string_view deployment_run_id,
                       std::string_view flow_run_id) {
  return attach_flow_run(conn, deployment_run_id, flow_run_id, utc_now());
}

// Cancels every SCHEDULED, CLAIMED or RUNNING run whose parent is this flow run. The reply holds
// one entry per cancelled run.
Result<json::Array> cancel_runs_by_parent_flow(sqlite::Connection& conn,
                                               std::string_view parent_flow_run_id,
                                               UtcTime now) {
  const std::string now_text = format_timestamp(now);
  // One immediate transaction: no other connection can add or change a run
  // between the select and the update, so the reply lists exactly the runs
  // that the update cancels.
  return sqlite::with_transaction(conn, [&]() -> Result<json::Array> {
    json::Array cancelled;
    {
      auto stmt = prepare_bound(conn, kCancelSelectSql, parent_flow_run_id);
      if (!stmt) return Err(stmt.error());
      for (;;) {
        auto has_row = stmt->step();
        if (!has_row) return Err(has_row.error());
        if (!*has_row) break;
        auto id = stmt->column_text(0);
        if (!id) return Err(id.error());
        auto flow_run_id = stmt->column_opt_text(1);
        if (!flow_run_id) return Err(flow_run_id.error());
        auto task_run_id = stmt->column_opt_text(2);
        if (!task_run_id) return Err(task_run_id.error());
        json::Object entry;
        // The entry is built from the row as it was before the update, so flow_run_id and
        // parent_task_run_id show their stored values.
        entry["flow_run_id"] = *flow_run_id ? json::Value(**flow_run_id) : json::Value();
        entry["id"] = json::Value(std::move(*id));
        entry["parent_task_run_id"] = *task_run_id ? json::Value(**task_run_id) : json::Value();
        entry["status"] = json::Value("CANCELLED");
        cancelled.emplace_back(std::move(entry));
      }
    }
    // When nothing matched, the update is skipped and an empty array is returned.
    if (cancelled.empty()) return cancelled;
    auto updated = run_bound(conn, kCancelUpdateSql, std::string_view(now_text),
                             parent_flow_run_id);
    if (!updated) return Err(updated.error());
    return cancelled;
  });
}

Result<json::Array> cancel_runs_by_parent_flow(sqlite::Connection& conn,
                                               std::string_view parent_flow_run_id) {
  return cancel_runs_by_parent_flow(conn, parent_flow_run_id, utc_now());
}

}  // namespace tarnvale
