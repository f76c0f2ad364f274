// Deployment runs on SQLite: the trigger that creates one (idempotency key,
// parameters resolved against the deployment's defaults, the CANCEL_NEW
// collision rule) and the single-statement changes of its lifecycle.
//
// Every function that writes a time has two forms: one reads the wall clock,
// the other takes `now` and uses it for every time it writes.
#ifndef TARNVALE_DEPLOYMENT_OPS_RUNS_H_
#define TARNVALE_DEPLOYMENT_OPS_RUNS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json.h"
#include "sqlite/sqlite.h"
#include "time/time.h"

namespace tarnvale {

// Where a triggered run came from; stored as given, never checked.
struct ParentLinks {
  std::optional<std::string> parent_flow_run_id;
  std::optional<std::string> parent_task_run_id;
  std::optional<std::string> parent_deployment_run_id;
};

// "deployment_trigger_run": create_deployment_run in one BEGIN IMMEDIATE
// transaction, committed on success and rolled back on any failure.
// `parameters` is null when the request has none. Answers the DeploymentRun.
Result<json::Value> trigger_deployment_run(
    sqlite::Connection& conn, std::string_view deployment_id, const json::Value* parameters,
    const std::optional<std::string>& idempotency_key,
    const std::optional<ParentLinks>& parents);
Result<json::Value> trigger_deployment_run(
    sqlite::Connection& conn, std::string_view deployment_id, const json::Value* parameters,
    const std::optional<std::string>& idempotency_key,
    const std::optional<ParentLinks>& parents, UtcTime now);

// The trigger's work inside a transaction the caller holds open. Fails with
// "deployment not found", "deployment is paused", SQLite's or the row
// reader's text. A repeated idempotency key answers the earlier run.
Result<json::Value> create_deployment_run(
    sqlite::Connection& conn, std::string_view deployment_id, const json::Value* parameters,
    const std::optional<std::string>& idempotency_key,
    const std::optional<ParentLinks>& parents);
Result<json::Value> create_deployment_run(
    sqlite::Connection& conn, std::string_view deployment_id, const json::Value* parameters,
    const std::optional<std::string>& idempotency_key,
    const std::optional<ParentLinks>& parents, UtcTime now);

// The stored defaults overlaid key by key with the requested object, as
// compact JSON. Unparsable defaults count as {}; when either side is no
// object the defaults stand unchanged.
std::string merge_parameters(std::string_view default_parameters,
                             const json::Value& requested);

// The deployment's runs that are CLAIMED or RUNNING.
Result<int64_t> count_active_runs(sqlite::Connection& conn, std::string_view deployment_id);

// The run as a DeploymentRun, or null when no row has the id (a run object
// is never null).
Result<json::Value> get_deployment_run(sqlite::Connection& conn,
                                                      std::string_view deployment_run_id);

// RUNNING with a fresh started_at, whatever the status was; lease kept.
Status mark_run_started(sqlite::Connection& conn, std::string_view deployment_run_id);
Status mark_run_started(sqlite::Connection& conn, std::string_view deployment_run_id,
                        UtcTime now);

// Stores the status text as given; an absent flow run id or error is written
// as NULL, and the lease is cleared.
Status mark_run_finished(sqlite::Connection& conn, std::string_view deployment_run_id,
                         std::string_view status, const std::optional<std::string>& flow_run_id,
                         const std::optional<std::string>& error);
Status mark_run_finished(sqlite::Connection& conn, std::string_view deployment_run_id,
                         std::string_view status, const std::optional<std::string>& flow_run_id,
                         const std::optional<std::string>& error, UtcTime now);

// Sets the flow run only when none, or the same one, is attached; a run that
// already has another one, or no row at all, is no error.
Status attach_flow_run(sqlite::Connection& conn, std::string_view deployment_run_id,
                       std::string_view flow_run_id);
Status attach_flow_run(sqlite::Connection& conn, std::string_view deployment_run_id,
                       std::string_view flow_run_id, UtcTime now);

// Cancels the SCHEDULED, CLAIMED and RUNNING runs of a parent flow run and
// lists them as {"flow_run_id","id","parent_task_run_id","status"} objects,
// in one immediate transaction: the list is exactly what was cancelled.
Result<json::Array> cancel_runs_by_parent_flow(sqlite::Connection& conn,
                                               std::string_view parent_flow_run_id);
Result<json::Array> cancel_runs_by_parent_flow(sqlite::Connection& conn,
                                               std::string_view parent_flow_run_id,
                                               UtcTime now);

}  // namespace tarnvale

#endif  // TARNVALE_DEPLOYMENT_OPS_RUNS_H_
