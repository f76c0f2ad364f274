// Deployment runs on a PostgreSQL server: the claim, start, finish and
// attach of a run, on the same four tables as on SQLite. Every parameter
// goes out as text and every column comes back as text. Each operation
// starts by connecting again when the client's connection was lost, and
// runs statements prepared once per connection.
#ifndef TARNVALE_DEPLOYMENT_OPS_PG_DEPLOYMENT_OPS_PG_H_
#define TARNVALE_DEPLOYMENT_OPS_PG_DEPLOYMENT_OPS_PG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json.h"
#include "pg/pg.h"
#include "time/time.h"

namespace tarnvale {

// In one transaction: heartbeat of the worker, reclaim of expired claims,
// then the oldest claimable run of the pool (default pool when none) under
// a lease of max(lease_seconds, 1) seconds. Rows locked by other claims are
// passed over. Answers the claimed DeploymentRun, or none.
Result<std::optional<json::Value>> claim_next_run_pg(
    pg::Client& client, std::string_view worker_name, int64_t lease_seconds,
    const std::optional<std::string>& work_pool_id);
// The same with `now` standing in for each of the claim's clock readings.
Result<std::optional<json::Value>> claim_next_run_pg(
    pg::Client& client, std::string_view worker_name, int64_t lease_seconds,
    const std::optional<std::string>& work_pool_id, UtcTime now);

// Makes the run RUNNING whatever its status; success also when no row has
// the id. The overload with `now` uses it in place of the clock.
Status mark_run_started_pg(pg::Client& client,
                           std::string_view deployment_run_id);
Status mark_run_started_pg(pg::Client& client,
                           std::string_view deployment_run_id, UtcTime now);

// Stores `status` unchanged, NULL for an absent flow run id or error, and
// clears the lease; success also when no row has the id.
Status mark_run_finished_pg(pg::Client& client,
                            std::string_view deployment_run_id,
                            std::string_view status,
                            const std::optional<std::string>& flow_run_id,
                            const std::optional<std::string>& error);
Status mark_run_finished_pg(pg::Client& client,
                            std::string_view deployment_run_id,
                            std::string_view status,
                            const std::optional<std::string>& flow_run_id,
                            const std::optional<std::string>& error,
                            UtcTime now);

// Sets the run's flow run unless another one is attached already; success
// also when nothing changes.
Status attach_flow_run_pg(pg::Client& client,
                          std::string_view deployment_run_id,
                          std::string_view flow_run_id);
Status attach_flow_run_pg(pg::Client& client,
                          std::string_view deployment_run_id,
                          std::string_view flow_run_id, UtcTime now);

// The DeploymentRun object of one deployment_runs row, columns found by
// name; parameter texts that do not parse read as {}.
Result<json::Value> deployment_run_json_pg(const pg::Row& row);

}  // namespace tarnvale

#endif  // TARNVALE_DEPLOYMENT_OPS_PG_DEPLOYMENT_OPS_PG_H_
