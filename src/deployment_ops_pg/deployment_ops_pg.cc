/*
 * PostgreSQL forms of claiming, starting, finishing and attaching deployment runs, each statement
 * a named pg::Statement. A claim runs in one transaction: it upserts the worker's heartbeat,
 * returns runs whose lease has expired to SCHEDULED, picks the oldest schedulable run of the
 * wanted pool, claims it only if it is still SCHEDULED, and reads it back as a DeploymentRun
 * through deployment_run_json_pg. The other operations are one statement each after
 * client.start_operation, and they ignore how many rows changed. A Clock supplies the times:
 * either one fixed instant everywhere, or a fresh wall-clock reading at each step.
 */
#include "deployment_ops_pg/deployment_ops_pg.h"

#include <algorithm>
#include <utility>

#include "deployment_ops/rows.h"

namespace tarnvale {

namespace {

// A new worker is inserted as ONLINE. An existing one gets the new heartbeat, status and
// updated_at, and a NULL pool in the request keeps the pool it already has.
constexpr pg::Statement kHeartbeat{
    "deployment_heartbeat",
    "INSERT INTO workers(name,last_heartbeat,status,updated_at,work_pool_id) "
    "VALUES($1,$2,'ONLINE',$3,$4) ON CONFLICT(name) DO UPDATE SET "
    "last_heartbeat = EXCLUDED.last_heartbeat, status = EXCLUDED.status, "
    "updated_at = EXCLUDED.updated_at, work_pool_id = "
    "COALESCE(EXCLUDED.work_pool_id, workers.work_pool_id)"};

// Only CLAIMED runs whose lease ended strictly before $1 return to SCHEDULED, losing their worker
// and lease; a run with no lease, or one whose lease ends exactly at $1, stays claimed.
constexpr pg::Statement kReclaim{
    "deployment_reclaim",
    "UPDATE deployment_runs SET status = 'SCHEDULED', worker_name = NULL, "
    "lease_until = NULL, updated_at = $1 WHERE status = 'CLAIMED' AND "
    "lease_until IS NOT NULL AND lease_until < $1"};

// FOR UPDATE ... SKIP LOCKED lets claims on other connections pass over the
// row this claim holds instead of waiting for it.
constexpr pg::Statement kCandidate{
    "deployment_candidate",
    "SELECT dr.id FROM deployment_runs dr INNER JOIN deployments d ON d.id = "
    "dr.deployment_id INNER JOIN work_pools wp ON wp.id = "
    "COALESCE(d.work_pool_id, 'default-process-pool') AND wp.paused = 0 WHERE "
    "dr.status = 'SCHEDULED' AND COALESCE(d.work_pool_id, $2) = $1 AND ( "
    "d.concurrency_limit IS NULL OR ( SELECT COUNT(*) FROM deployment_runs x "
    "WHERE x.deployment_id = dr.deployment_id AND x.status IN "
    "('CLAIMED','RUNNING') ) < d.concurrency_limit ) ORDER BY dr.created_at "
    "ASC LIMIT 1 FOR UPDATE OF dr SKIP LOCKED"};

// The status test makes the claim conditional: if another claimer took the row first, no row
// changes and the claim answers nothing.
constexpr pg::Statement kClaim{
    "deployment_claim",
    "UPDATE deployment_runs SET status = 'CLAIMED', worker_name = $1, "
    "lease_until = $2, updated_at = $3 WHERE id = $4 AND status = 'SCHEDULED'"};

// Only a run that is still CLAIMED is read back, with every column deployment_run_json_pg reads by
// name.
constexpr pg::Statement kReadBack{
    "deployment_read_back",
    "SELECT id,deployment_id,status,requested_parameters,resolved_parameters,"
    "idempotency_key,worker_name,lease_until,flow_run_id,error,"
    "parent_flow_run_id,parent_task_run_id,parent_deployment_run_id,"
    "created_at,updated_at,started_at,finished_at FROM deployment_runs "
    "WHERE id = $1 AND status = 'CLAIMED'"};

// Sets RUNNING whatever the status was, and writes one time to both started_at and updated_at; the
// lease is kept.
constexpr pg::Statement kMarkStarted{
    "deployment_mark_started",
    "UPDATE deployment_runs SET status = 'RUNNING', started_at = $1, "
    "updated_at = $1 WHERE id = $2"};

// As on SQLite: a finish without a flow run keeps the attached one.
constexpr pg::Statement kMarkFinished{
    "deployment_mark_finished",
    "UPDATE deployment_runs SET status = $1, flow_run_id = COALESCE($2, flow_run_id), "
    "error = $3, finished_at = $4, updated_at = $4, lease_until = NULL WHERE id = $5"};

// A run that already has another flow run, or an id with no row, changes nothing, and
// run_statement does not report this.
constexpr pg::Statement kAttach{
    "deployment_attach",
    "UPDATE deployment_runs SET flow_run_id = $1, updated_at = $2 WHERE id = "
    "$3 AND (flow_run_id IS NULL OR flow_run_id = $1)"};

// The columns between status and created_at that may hold NULL, in
// reading order.
constexpr std::string_view kNullableRunColumns[] = {
    "idempotency_key",    "worker_name",        "lease_until",
    "flow_run_id",        "error",              "parent_flow_run_id",
    "parent_task_run_id", "parent_deployment_run_id"};

pg::Value text_param(std::string_view s) { return std::string(s); }

// Each claim step reads the clock afresh unless a fixed instant is given.
struct Clock {
  // With `fixed`, every read gives that instant. Without it, the heartbeat, lease and claim times
  // come from three separate readings.
  std::optional<UtcTime> fixed;
  UtcTime read() const { return fixed ? *fixed : utc_now(); }
};

Result<std::optional<json::Value>> claim_body(
    pg::Client& client, std::string_view worker_name, int64_t lease_seconds,
    const std::optional<std::string>& work_pool_id, const Clock& clock) {
  using Out = std::optional<json::Value>;
  std::string now = format_timestamp(clock.read());
  // An absent pool is bound as NULL, so the heartbeat keeps the worker's stored pool.
  pg::Value pool = work_pool_id ? pg::Value(*work_pool_id) : std::nullopt;

  auto hb = client.execute(kHeartbeat,
                           {text_param(worker_name), now, now, pool});
  if (!hb) return Err(hb.error());
  auto reclaimed = client.execute(kReclaim, {now});
  if (!reclaimed) return Err(reclaimed.error());

  // The lease lasts at least one second: a lease_seconds of 0 or -5 gives now + 1 s, and 30 gives
  // now + 30 s.
  std::optional<UtcTime> lease_end =
      add_seconds(clock.read(), std::max<int64_t>(lease_seconds, 1));
  if (!lease_end) return Err("lease end out of range");
  std::string lease_text = format_timestamp(*lease_end);

  // Deployments with no pool match as the default pool, so a worker that asks for no pool gets
  // runs whose deployment has either no pool or the default one.
  std::string wanted_pool =
      work_pool_id ? *work_pool_id : default_work_pool_id();
  auto candidate = client.query_opt(
      kCandidate, {wanted_pool, std::string(default_work_pool_id())});
  if (!candidate) return Err(candidate.error());
  // Finding no candidate is an empty answer, not a failure, so the heartbeat and the reclaim are
  // not rolled back.
  if (!*candidate) return Out();
  auto id = (*candidate)->text(size_t{0});
  if (!id) return Err(id.error());

  std::string claim_now = format_timestamp(clock.read());
  auto claimed = client.execute(
      kClaim, {text_param(worker_name), lease_text, claim_now, *id});
  if (!claimed) return Err(claimed.error());
  // Zero changed rows means the row left SCHEDULED after it was selected, so the answer is empty.
  if (*claimed == 0) return Out();

  auto row = client.query_one(kReadBack, {*id});
  if (!row) return Err(row.error());
  auto run = deployment_run_json_pg(*row);
  if (!run) return Err(run.error());
  return Out(std::move(*run));
}

Result<std::optional<json::Value>> claim_with_clock(
    pg::Client& client, std::string_view worker_name, int64_t lease_seconds,
    const std::optional<std::string>& work_pool_id, const Clock& clock) {
  // If the operation cannot start, nothing is sent and no transaction is opened.
  if (auto st = client.start_operation(); !st) return Err(st.error());
  // Rolled back on any failure, so a failed claim leaves neither its
  // heartbeat nor its reclaim behind.
  return pg::with_transaction(client, [&] {
    return claim_body(client, worker_name, lease_seconds, work_pool_id, clock);
  });
}

// The changed-row count is dropped, so an unknown id is not an error.
Status run_statement(pg::Client& client, const pg::Statement& sql,
                     const pg::Params& params) {
  if (auto st = client.start_operation(); !st) return Err(st.error());
  auto n = client.execute(sql, params);
  if (!n) return Err(n.error());
  return {};
}

// None is bound as NULL. For a finish, this keeps the attached flow run through COALESCE but
// writes NULL as the error.
pg::Value opt_param(const std::optional<std::string>& v) {
  return v ? pg::Value(*v) : std::nullopt;
}

}  // namespace

Result<std::optional<json::Value>> claim_next_run_pg(
    pg::Client& client, std::string_view worker_name, int64_t lease_seconds,
    const std::optional<std::string>& work_pool_id) {
  return claim_with_clock(client, worker_name, lease_seconds, work_pool_id,
                          Clock{});
}

Result<std::optional<json::Value>> claim_next_run_pg(
    pg::Client& client, std::string_view worker_name, int64_t lease_seconds,
    const std::optional<std::string>& work_pool_id, UtcTime now) {
  return claim_with_clock(client, worker_name, lease_seconds, work_pool_id,
                          Clock{now});
}

Status mark_run_started_pg(pg::Client& client,
                           std::string_view deployment_run_id) {
  // A single wall-clock reading serves both started_at and updated_at.
  return mark_run_started_pg(client, deployment_run_id, utc_now());
}

Status mark_run_started_pg(pg::Client& client,
                           std::string_view deployment_run_id, UtcTime now) {
  return run_statement(client, kMarkStarted,
                       {format_timestamp(now), text_param(deployment_run_id)});
}

Status mark_run_finished_pg(pg::Client& client,
                            std::string_view deployment_run_id,
                            std::string_view status,
                            const std::optional<std::string>& flow_run_id,
                            const std::optional<std::string>& error) {
  return mark_run_finished_pg(client, deployment_run_id, status, flow_run_id,
                              error, utc_now());
}

Status mark_run_finished_pg(pg::Client& client,
                            std::string_view deployment_run_id,
                            std::string_view status,
                            const std::optional<std::string>& flow_run_id,
                            const std::optional<std::string>& error,
                            UtcTime now) {
  return run_statement(
      client, kMarkFinished,
      {text_param(status), opt_param(flow_run_id), opt_param(error),
       format_timestamp(now), text_param(deployment_run_id)});
}

Status attach_flow_run_pg(pg::Client& client,
                          std::string_view deployment_run_id,
                          std::string_view flow_run_id) {
  return attach_flow_run_pg(client, deployment_run_id, flow_run_id, utc_now());
}

Status attach_flow_run_pg(pg::Client& client,
                          std::string_view deployment_run_id,
                          std::string_view flow_run_id, UtcTime now) {
  return run_statement(client, kAttach,
                       {text_param(flow_run_id), format_timestamp(now),
                        text_param(deployment_run_id)});
}

// Builds all seventeen keys: the two parameter texts parsed as JSON, the required texts, where any
// read failure fails the whole run, and the nullable columns, written as JSON null rather than
// left out.
Result<json::Value> deployment_run_json_pg(const pg::Row& row) {
  auto requested = row.text("requested_parameters");
  if (!requested) return Err(requested.error());
  auto resolved = row.text("resolved_parameters");
  if (!resolved) return Err(resolved.error());

  json::Object run;
  run["requested_parameters"] = parse_stored_json(*requested);
  run["resolved_parameters"] = parse_stored_json(*resolved);
  for (std::string_view column : {"id", "deployment_id", "status"}) {
    auto v = row.text(column);
    if (!v) return Err(v.error());
    run[std::string(column)] = std::move(*v);
  }
  auto put_nullable = [&](std::string_view column) -> Status {
    auto v = row.opt_text(column);
    if (!v) return Err(v.error());
    run[std::string(column)] =
        *v ? json::Value(std::move(**v)) : json::Value(nullptr);
    return {};
  };
  for (std::string_view column : kNullableRunColumns) {
    if (auto st = put_nullable(column); !st) return Err(st.error());
  }
  for (std::string_view column : {"created_at", "updated_at"}) {
    auto v = row.text(column);
    if (!v) return Err(v.error());
    run[std::string(column)] = std::move(*v);
  }
  // started_at and finished_at come out null until the start and finish statements write them.
  for (std::string_view column : {"started_at", "finished_at"}) {
    if (auto st = put_nullable(column); !st) return Err(st.error());
  }
  return json::Value(std::move(run));
}

}  // namespace tarnvale
