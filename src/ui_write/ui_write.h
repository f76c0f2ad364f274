// Writes runs, transitions, events, logs, result artifacts and DAG manifests
// into the host's SQLite schema. Each writer runs statement by statement on
// the connection it is given (a caller wanting all-or-nothing wraps it in a
// transaction); the _at_path twins open the file for one call.
#ifndef TARNVALE_UI_WRITE_UI_WRITE_H_
#define TARNVALE_UI_WRITE_UI_WRITE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/records.h"
#include "engine/run_engine.h"
#include "json/json.h"
#include "sqlite/sqlite.h"
#include "uuid/uuid.h"

namespace tarnvale {

// The optional columns of a new task_runs row.
struct TaskRunExtras {
  std::optional<std::string> planned_node_id;
  std::optional<std::string> kind;  // "task" when absent
  std::optional<std::string> child_flow_run_id;
  std::optional<std::string> child_deployment_run_id;
  std::optional<std::string> gate_open_at;
  bool contribute_to_flow_state = true;
};

struct FlowManifest {
  Uuid flow_run_id;
  std::string manifest_json;
  std::string forecast_json;
  std::string warnings_json;
  bool fallback_required = false;
  std::string source;
};

Status insert_flow_run(sqlite::Connection& conn, const FlowRun& run);
Status insert_task_run(sqlite::Connection& conn, const TaskRun& run,
                       const TaskRunExtras& extras);
Status save_flow_manifest(sqlite::Connection& conn, const FlowManifest& manifest);
Status persist_flow_transition(sqlite::Connection& conn, const RunEngine& engine,
                               const Uuid& run_id, bool duplicate);
Status persist_task_transition(sqlite::Connection& conn, const RunEngine& engine,
                               const Uuid& task_run_id, std::string_view event_type,
                               const json::Value* data, bool duplicate);

Status insert_flow_run_at_path(std::string_view path, const FlowRun& run);
Status insert_task_run_at_path(std::string_view path, const TaskRun& run,
                               const TaskRunExtras& extras);
Status save_flow_manifest_at_path(std::string_view path, const FlowManifest& manifest);
Status persist_flow_transition_at_path(std::string_view path, const RunEngine& engine,
                                       const Uuid& run_id, bool duplicate);
Status persist_task_transition_at_path(std::string_view path, const RunEngine& engine,
                                       const Uuid& task_run_id,
                                       std::string_view event_type,
                                       const json::Value* data, bool duplicate);

// Names in task_runs, from "PRAGMA table_info(task_runs)".
Result<std::vector<std::string>> task_runs_columns(sqlite::Connection& conn);
// Adds contribute_to_flow_state when task_runs lacks it.
Status ensure_contribute_column(sqlite::Connection& conn);
// The ALTER TABLE alone. When it fails but the column is there after all
// (another connection added it between our look and our ALTER), that is
// success.
Status add_contribute_column(sqlite::Connection& conn);

}  // namespace tarnvale

#endif  // TARNVALE_UI_WRITE_UI_WRITE_H_
