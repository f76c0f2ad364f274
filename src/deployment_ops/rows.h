// The deployment tables as JSON: the Deployment and DeploymentRun objects
// built from one row, the defaults that stand in for NULL columns, and the
// select texts that every statement reading a whole row starts with.
#ifndef TARNVALE_DEPLOYMENT_OPS_ROWS_H_
#define TARNVALE_DEPLOYMENT_OPS_ROWS_H_

#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json.h"
#include "sqlite/sqlite.h"

namespace tarnvale {

inline constexpr std::string_view kDefaultCollisionStrategy = "ENQUEUE";
inline constexpr std::string_view kDefaultWorkPoolId = "default-process-pool";

// "ENQUEUE": the strategy of a deployment whose column is NULL.
std::string default_collision_strategy();
// "default-process-pool": the pool of a deployment whose column is NULL.
std::string default_work_pool_id();

// All 17 deployment columns, FROM deployments; callers append a suffix
// such as " WHERE id = ?1".
inline constexpr std::string_view kDeploymentSelect =
    "SELECT id,name,flow_name,entrypoint,path,default_parameters,paused,"
    "concurrency_limit,collision_strategy,schedule_interval_seconds,"
    "schedule_cron,schedule_rrule,schedule_next_run_at,schedule_enabled,"
    "work_pool_id,created_at,updated_at FROM deployments";

// The 17 deployment_runs columns in table order, comma-separated, no blanks.
inline constexpr std::string_view kDeploymentRunColumns =
    "id,deployment_id,status,requested_parameters,resolved_parameters,"
    "idempotency_key,worker_name,lease_until,flow_run_id,error,"
    "parent_flow_run_id,parent_task_run_id,parent_deployment_run_id,"
    "created_at,updated_at,started_at,finished_at";

// "SELECT <kDeploymentRunColumns> FROM deployment_runs"; callers append
// " WHERE id = ?1" and the like.
inline constexpr std::string_view kDeploymentRunSelect =
    "SELECT id,deployment_id,status,requested_parameters,resolved_parameters,"
    "idempotency_key,worker_name,lease_until,flow_run_id,error,"
    "parent_flow_run_id,parent_task_run_id,parent_deployment_run_id,"
    "created_at,updated_at,started_at,finished_at FROM deployment_runs";

// A stored JSON text as a value; text that is not exactly one JSON value
// reads as {}.
json::Value parse_stored_json(std::string_view text);

// The Deployment object of the row `row` is positioned on. Columns are found
// by name; the first unreadable one fails with the column-type text.
Result<json::Value> deployment_json(const sqlite::Statement& row);

// The DeploymentRun object of a deployment_runs row, by the same rules.
Result<json::Value> deployment_run_json(const sqlite::Statement& row);

}  // namespace tarnvale

#endif  // TARNVALE_DEPLOYMENT_OPS_ROWS_H_
