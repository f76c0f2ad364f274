/*
 * Runs one maintenance cycle as three calls in a fixed order: reclaim expired claims, tick due
 * schedules, then reap stale workers. The first failure ends the cycle with its error text, and
 * the later steps do not run.
 */
#include "deployment_ops/maintenance.h"

#include "deployment_ops/claim.h"
#include "deployment_ops/tick.h"

namespace tarnvale {

Result<json::Value> run_deployment_maintenance(sqlite::Connection& conn,
                                               int64_t stale_after_seconds) {
  auto reclaimed = reclaim_expired_claims(conn);
  if (!reclaimed) return Err(reclaimed.error());
  auto triggered = tick_deployment_schedules(conn);
  if (!triggered) return Err(triggered.error());
  auto reaped = reap_stale_workers(conn, stale_after_seconds);
  if (!reaped) return Err(reaped.error());
  return json::Object{{"reaped", *reaped}, {"reclaimed", *reclaimed}, {"triggered", *triggered}};
}

}  // namespace tarnvale
