/*
 * Claims queued deployment runs for workers and keeps worker rows current, each step being one
 * fixed SQL statement. claim_next_run runs claim_in_tx inside sqlite::with_transaction. In that
 * transaction the worker's heartbeat is written, expired leases go back to SCHEDULED, the oldest
 * eligible run of the pool is looked up and conditionally switched to CLAIMED, and the claimed row
 * is read back as JSON. Each public function has two overloads, one taking `now` and one reading
 * the wall clock, that share one body.
 */
#include "deployment_ops/claim.h"

#include <utility>

#include "deployment_ops/rows.h"
#include "deployment_ops/statements.h"

namespace tarnvale {

namespace {

using deployment_sql::prepare_bound;
using deployment_sql::run_bound;
using deployment_sql::run_counted;

// An upsert keyed on name; last_heartbeat and updated_at both receive the same now text.
constexpr std::string_view kHeartbeatSql =
    "INSERT INTO workers(name,last_heartbeat,status,updated_at,work_pool_id) "
    "VALUES(?1,?2,'ONLINE',?3,?4) ON CONFLICT(name) DO UPDATE SET last_heartbeat = "
    "excluded.last_heartbeat, status = excluded.status, updated_at = excluded.updated_at, "
    "work_pool_id = COALESCE(excluded.work_pool_id, workers.work_pool_id)";
// ?1 serves as both the new updated_at and the cut-off; a claim without lease_until is never
// returned, and one ending exactly at now is kept.
constexpr std::string_view kReclaimSql =
    "UPDATE deployment_runs SET status = 'SCHEDULED', worker_name = NULL, lease_until = NULL, "
    "updated_at = ?1 WHERE status = 'CLAIMED' AND lease_until IS NOT NULL AND "
    "lease_until < ?1";
// ?1 is the requested pool and ?2 the pool assumed for a deployment with none. A run counts only
// when its pool row exists and is not paused and its deployment has fewer CLAIMED or RUNNING runs
// than its concurrency limit (NULL means no limit); the oldest by created_at wins.
constexpr std::string_view kCandidateSql =
    "SELECT dr.id FROM deployment_runs dr INNER JOIN deployments d ON d.id = "
    "dr.deployment_id INNER JOIN work_pools wp ON wp.id = COALESCE(d.work_pool_id, "
    "'default-process-pool') AND wp.paused = 0 WHERE dr.status = 'SCHEDULED' AND "
    "COALESCE(d.work_pool_id, ?2) = ?1 AND ( d.concurrency_limit IS NULL OR ( SELECT "
    "COUNT(*) FROM deployment_runs x WHERE x.deployment_id = dr.deployment_id AND x.status "
    "IN ('CLAIMED','RUNNING') ) < d.concurrency_limit ) ORDER BY dr.created_at ASC LIMIT 1";
// The status test makes the update touch no row when the run was claimed elsewhere after the
// candidate query.
constexpr std::string_view kClaimSql =
    "UPDATE deployment_runs SET status = 'CLAIMED', worker_name = ?1, lease_until = ?2, "
    "updated_at = ?3 WHERE id = ?4 AND status = 'SCHEDULED'";
// Strictly older: a heartbeat exactly at the cut-off stays ONLINE.
constexpr std::string_view kReapSql =
    "UPDATE workers SET status = 'OFFLINE', updated_at = ?1 WHERE status = 'ONLINE' AND "
    "last_heartbeat < ?2";

// Both clock forms share one body; the wall clock is read at each place
// that needs the time, a fixed `now` serves them all.
UtcTime read_clock(const std::optional<UtcTime>& fixed) { return fixed ? *fixed : utc_now(); }

Result<std::optional<std::string>> find_candidate(sqlite::Connection& conn,
                                                  std::string_view pool) {
  return deployment_sql::query_optional_text(conn, kCandidateSql, pool, kDefaultWorkPoolId);
}

// Reads the run back only while it is still CLAIMED; a missing row becomes the error from
// require_row.
Result<json::Value> read_claimed(sqlite::Connection& conn, std::string_view run_id) {
  const std::string sql =
      std::string(kDeploymentRunSelect) + " WHERE id = ?1 AND status = 'CLAIMED'";
  auto stmt = prepare_bound(conn, sql, run_id);
  if (!stmt) return Err(stmt.error());
  if (auto row = sqlite::require_row(*stmt); !row) return Err(row.error());
  return deployment_run_json(*stmt);
}

// The claim's work inside its open transaction. Nothing claimable is the
// empty answer, which the caller commits like a claim.
Result<std::optional<json::Value>> claim_in_tx(sqlite::Connection& conn,
                                               std::string_view worker_name,
                                               int64_t lease_seconds,
                                               const std::optional<std::string>& work_pool_id,
                                               const std::optional<UtcTime>& fixed) {
  // The heartbeat comes first and stays part of the transaction even when nothing is claimed.
  if (auto st = worker_heartbeat(conn, worker_name, work_pool_id, read_clock(fixed)); !st) {
    return Err(st.error());
  }
  // Reclaiming before the search makes runs freed by expired leases eligible in this same call and
  // drops them from the CLAIMED count the concurrency limit checks.
  if (auto n = reclaim_expired_claims(conn, read_clock(fixed)); !n) return Err(n.error());

  const UtcTime now = read_clock(fixed);
  // Leases shorter than one second are raised to one: lease_seconds 0 or -30 gives now + 1. A
  // lease end outside the range of add_seconds is an error.
  const std::optional<UtcTime> lease_end = add_seconds(now, lease_seconds > 1 ? lease_seconds : 1);
  if (!lease_end) return Err("lease end out of range");
  const std::string now_text = format_timestamp(now);
  const std::string lease_text = format_timestamp(*lease_end);

  const std::string_view pool =
      work_pool_id ? std::string_view(*work_pool_id) : kDefaultWorkPoolId;
  auto candidate = find_candidate(conn, pool);
  if (!candidate) return Err(candidate.error());
  if (!*candidate) return std::optional<json::Value>();

  auto claimed = run_counted(conn, kClaimSql, worker_name, std::string_view(lease_text),
                             std::string_view(now_text), std::string_view(**candidate));
  if (!claimed) return Err(claimed.error());
  // Another connection took it between the query and the update.
  if (*claimed == 0) return std::optional<json::Value>();

  // The read-back uses the same connection inside the transaction, so it sees the update made just
  // above.
  auto run = read_claimed(conn, **candidate);
  if (!run) return Err(run.error());
  return std::optional<json::Value>(std::move(*run));
}

Result<std::optional<json::Value>> claim(sqlite::Connection& conn, std::string_view worker_name,
                                         int64_t lease_seconds,
                                         const std::optional<std::string>& work_pool_id,
                                         const std::optional<UtcTime>& fixed) {
  return sqlite::with_transaction(conn, [&] {
    return claim_in_tx(conn, worker_name, lease_seconds, work_pool_id, fixed);
  });
}

}  // namespace

// Passes `now` as the fixed clock, so heartbeat, reclaim and lease all use the same instant.
Result<std::optional<json::Value>> claim_next_run(sqlite::Connection& conn,
                                                  std::string_view worker_name,
                                                  int64_t lease_seconds,
                                                  const std::optional<std::string>& work_pool_id,
                                                  UtcTime now) {
  return claim(conn, worker_name, lease_seconds, work_pool_id, now);
}

Result<std::optional<json::Value>> claim_next_run(sqlite::Connection& conn,
                                                  std::string_view worker_name,
                                                  int64_t lease_seconds,
                                                  const std::optional<std::string>& work_pool_id) {
  // Without a fixed clock each step reads the wall clock on its own, so their times can differ
  // slightly.
  return claim(conn, worker_name, lease_seconds, work_pool_id, std::nullopt);
}

Status worker_heartbeat(sqlite::Connection& conn, std::string_view worker_name,
                        const std::optional<std::string>& work_pool_id, UtcTime now) {
  const std::string now_text = format_timestamp(now);
  auto done = run_counted(conn, kHeartbeatSql, worker_name, std::string_view(now_text),
                          std::string_view(now_text), work_pool_id);
  if (!done) return Err(done.error());
  return {};
}

Status worker_heartbeat(sqlite::Connection& conn, std::string_view worker_name,
                        const std::optional<std::string>& work_pool_id) {
  return worker_heartbeat(conn, worker_name, work_pool_id, utc_now());
}

Result<uint64_t> reclaim_expired_claims(sqlite::Connection& conn, UtcTime now) {
  const std::string now_text = format_timestamp(now);
  return run_counted(conn, kReclaimSql, std::string_view(now_text));
}

Result<uint64_t> reclaim_expired_claims(sqlite::Connection& conn) {
  return reclaim_expired_claims(conn, utc_now());
}

Result<uint64_t> reap_stale_workers(sqlite::Connection& conn, int64_t stale_after_seconds,
                                    UtcTime now) {
  // Negating INT64_MIN would overflow; no cut-off that far off exists anyway.
  std::optional<UtcTime> cutoff;
  // For example stale_after_seconds 300 at 12:00:00 gives an 11:55:00 cut-off; a negative value
  // puts the cut-off after now.
  if (stale_after_seconds != INT64_MIN) cutoff = add_seconds(now, -stale_after_seconds);
  // Reached both for INT64_MIN and when add_seconds leaves its range.
  if (!cutoff) return Err("stale cut-off out of range");
  const std::string now_text = format_timestamp(now);
  const std::string cutoff_text = format_timestamp(*cutoff);
  return run_counted(conn, kReapSql, std::string_view(now_text), std::string_view(cutoff_text));
}

Result<uint64_t> reap_stale_workers(sqlite::Connection& conn, int64_t stale_after_seconds) {
  return reap_stale_workers(conn, stale_after_seconds, utc_now());
}

}  // namespace tarnvale
