/*
 * Writes run records to the SQLite run tables: flow and task run rows, DAG manifests, and, for
 * each state transition, the updated run row plus an event, a log line and, for a completed task,
 * a result artifact. Every write goes through run_statement, which compiles one statement, binds a
 * Param list by position and runs it. The transition writers take the engine's latest transition
 * event and persist it only when it belongs to the given run, so they must be called right after
 * that transition is recorded. The *_at_path variants open a connection for a single call, and
 * task-run inserts first make sure task_runs has the contribute_to_flow_state column.
 */
#include "ui_write/ui_write.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <variant>

#include "engine/run_state.h"
#include "time/time.h"

namespace tarnvale {

namespace {

// One "?" parameter. Text is held by view: the values live in the caller's
// full expression, which outlasts the statement.
using Param = std::variant<std::nullptr_t, int64_t, std::string_view>;

// An absent optional binds as NULL and a present one as a view of its text, so the optional itself
// must stay alive until run_statement returns.
Param opt_text(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return nullptr;
}

// Versions are unsigned; SQLite integers are signed. Same bits, so a version
// above INT64_MAX is stored negative and reads back unchanged.
int64_t version_bits(uint64_t version) { return static_cast<int64_t>(version); }

// Compile, bind by position, run to completion, finalize. No statement
// outlives its one use.
Status run_statement(sqlite::Connection& conn, std::string_view sql,
                     std::initializer_list<Param> params) {
  // SQLite parameters are numbered from 1, so index starts there and advances once per list item;
  // kInsertFlowRun's eleven "?" take the eleven items in list order.
  auto stmt = conn.prepare(sql);
  if (!stmt) return Err(stmt.error());
  int index = 1;
  for (const Param& p : params) {
    Status st;
    // The variant's alternative picks the bind call: nullptr binds NULL, int64_t an integer, and
    // anything else is the string_view alternative.
    if (std::holds_alternative<std::nullptr_t>(p)) {
      st = stmt->bind_null(index);
    } else if (const auto* n = std::get_if<int64_t>(&p)) {
      st = stmt->bind_int(index, *n);
    } else {
      st = stmt->bind_text(index, std::get<std::string_view>(p));
    }
    // A failed bind returns its error before anything is run.
    if (!st) return st;
    ++index;
  }
  return stmt->run();
}

constexpr std::string_view kContributeColumn = "contribute_to_flow_state";

// DEFAULT 1 gives every row that existed before the ALTER the value 1, the same value a default
// TaskRunExtras flag would store.
constexpr std::string_view kAddContributeColumn =
    "ALTER TABLE task_runs ADD COLUMN contribute_to_flow_state INTEGER NOT NULL "
    "DEFAULT 1";

// OR IGNORE makes an insert that hits a constraint conflict write nothing and still succeed, so
// inserting the same run twice keeps the first row.
constexpr std::string_view kInsertFlowRun =
    "INSERT OR IGNORE INTO flow_runs(id,name,state,version,created_at,updated_at,"
    "parent_flow_run_id,parent_task_run_id,root_flow_run_id,execution_mode,depth) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?)";

constexpr std::string_view kInsertTaskRun =
    "INSERT OR IGNORE INTO task_runs(id,flow_run_id,task_name,planned_node_id,state,"
    "version,created_at,updated_at,kind,child_flow_run_id,child_deployment_run_id,"
    "gate_open_at,contribute_to_flow_state) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)";

// OR REPLACE deletes a row that conflicts on a unique key and writes the new one, so a repeated
// save overwrites the stored manifest.
constexpr std::string_view kSaveManifest =
    "INSERT OR REPLACE INTO dag_manifests (flow_run_id, manifest_json, "
    "forecast_json, warnings_json, fallback_required, source, updated_at) VALUES "
    "(?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kUpdateFlowRun =
    "UPDATE flow_runs SET state = ?, version = ?, updated_at = ? WHERE id = ?";

constexpr std::string_view kUpdateTaskRun =
    "UPDATE task_runs SET state = ?, version = ?, updated_at = ? WHERE id = ?";

// A conflicting event is skipped without error, while logs and artifacts below use plain INSERT
// and fail on a conflict.
constexpr std::string_view kInsertEvent =
    "INSERT OR IGNORE INTO events(event_id,run_id,task_run_id,from_state,to_state,"
    "event_type,kind,data,timestamp) VALUES(?,?,?,?,?,?,?,?,?)";

constexpr std::string_view kInsertLog =
    "INSERT INTO logs(id,flow_run_id,task_run_id,level,message,timestamp) "
    "VALUES(?,?,?,?,?,?)";

constexpr std::string_view kInsertArtifact =
    "INSERT INTO artifacts(id,flow_run_id,task_run_id,artifact_type,key,summary,"
    "created_at) VALUES(?,?,?,?,?,?,?)";

std::optional<std::string> opt_uuid_text(const std::optional<Uuid>& id) {
  if (id) return uuid_to_string(*id);
  return std::nullopt;
}

// Names are compared as exact text, so a column spelled in another case is not found.
bool has_contribute_column(const std::vector<std::string>& columns) {
  return std::find(columns.begin(), columns.end(), kContributeColumn) !=
         columns.end();
}

// Opens the file for one write and closes it whatever the writer returns.
template <class Writer>
Status at_path(std::string_view path, Writer&& writer) {
  // The connection is a local of this call and closes when it returns, after the writer has
  // finished.
  auto conn = sqlite::Connection::open(path);
  if (!conn) return Err(conn.error());
  return writer(*conn);
}

}  // namespace

Result<std::vector<std::string>> task_runs_columns(sqlite::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA table_info(task_runs)");
  if (!stmt) return Err(stmt.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    // A false step means no more rows; an error also ends the loop and returns the names read so
    // far, which can lead a caller to attempt the ALTER.
    if (!row || !*row) break;  // a failing step just ends the list
    if (auto name = stmt->column_text(1)) names.push_back(std::move(*name));
  }
  return names;
}

Status add_contribute_column(sqlite::Connection& conn) {
  Status added = run_statement(conn, kAddContributeColumn, {});
  // The ALTER is tried first; only its failure triggers the re-read below.
  if (added) return added;
  // Another connection may have added it between our look and our ALTER.
  auto columns = task_runs_columns(conn);
  // If the re-read fails or still lacks the column, the ALTER's own error is returned, not the
  // re-read's.
  if (columns && has_contribute_column(*columns)) return {};
  return added;
}

Status ensure_contribute_column(sqlite::Connection& conn) {
  // The check runs on every task insert, so a database created before the column existed is
  // upgraded on first use.
  auto columns = task_runs_columns(conn);
  if (!columns) return Err(columns.error());
  if (has_contribute_column(*columns)) return {};
  return add_contribute_column(conn);
}

Status insert_flow_run(sqlite::Connection& conn, const FlowRun& run) {
  const std::string created_at = now_rfc3339();
  const std::string id = uuid_to_string(run.id);
  const std::string_view state = run_state_name(run.state);
  const auto parent_flow = opt_uuid_text(run.parent_flow_run_id);
  const auto parent_task = opt_uuid_text(run.parent_task_run_id);
  const auto root_flow = opt_uuid_text(run.root_flow_run_id);
  const std::string updated_at = now_rfc3339();
  return run_statement(
      conn, kInsertFlowRun,
      {id, run.name, state, version_bits(run.version), created_at, updated_at,
       opt_text(parent_flow), opt_text(parent_task), opt_text(root_flow),
       opt_text(run.execution_mode), static_cast<int64_t>(run.depth)});
}

Status insert_task_run(sqlite::Connection& conn, const TaskRun& run,
                       const TaskRunExtras& extras) {
  // kInsertTaskRun names contribute_to_flow_state, so the column must exist before the insert is
  // compiled.
  if (auto st = ensure_contribute_column(conn); !st) return st;
  const std::string created_at = now_rfc3339();
  const std::string id = uuid_to_string(run.id);
  const std::string flow_run_id = uuid_to_string(run.flow_run_id);
  const std::string_view state = run_state_name(run.state);
  const std::string updated_at = now_rfc3339();
  // A task run without an explicit kind is stored with kind "task".
  const std::string_view kind =
      extras.kind ? std::string_view(*extras.kind) : std::string_view("task");
  return run_statement(
      conn, kInsertTaskRun,
      {id, flow_run_id, run.task_key, opt_text(extras.planned_node_id), state,
       version_bits(run.version), created_at, updated_at, kind,
       opt_text(extras.child_flow_run_id), opt_text(extras.child_deployment_run_id),
       opt_text(extras.gate_open_at),
       static_cast<int64_t>(extras.contribute_to_flow_state ? 1 : 0)});
}

Status save_flow_manifest(sqlite::Connection& conn, const FlowManifest& manifest) {
  const std::string flow_run_id = uuid_to_string(manifest.flow_run_id);
  const std::string updated_at = now_rfc3339();
  return run_statement(
      conn, kSaveManifest,
      {flow_run_id, manifest.manifest_json, manifest.forecast_json,
       manifest.warnings_json,
       static_cast<int64_t>(manifest.fallback_required ? 1 : 0), manifest.source,
       updated_at});
}

Status persist_flow_transition(sqlite::Connection& conn, const RunEngine& engine,
                               const Uuid& run_id, bool duplicate) {
  // A duplicate transition writes nothing and reports success.
  if (duplicate) return {};
  const auto it = engine.flows_by_id.find(run_id);
  if (it == engine.flows_by_id.end()) {
    return Err("flow run not found: " + uuid_to_string(run_id));
  }
  if (engine.transition_log.empty()) return Err("missing flow transition event");
  const TransitionEvent& event = engine.transition_log.back();
  // If the latest event belongs to a task or to another flow, nothing is written and the call
  // succeeds; the event checked is only the back of the log.
  if (event.task_run_id || event.run_id != run_id) return {};

  const FlowRun& run = it->second;
  const std::string now = now_rfc3339();
  const std::string id = uuid_to_string(run_id);
  const std::string_view from = run_state_name(event.from_state);
  const std::string_view to = run_state_name(event.to_state);

  // The row takes the run's current state and version from the engine, not the event's to_state.
  if (auto st = run_statement(conn, kUpdateFlowRun,
                              {run_state_name(run.state), version_bits(run.version),
                               now, id});
      !st) {
    return st;
  }
  const std::string event_id = uuid_to_string(event.event_id);
  // A flow event stores NULL task_run_id and NULL event_type, the engine's transition_kind as
  // kind, and "{}" as data.
  if (auto st = run_statement(conn, kInsertEvent,
                              {event_id, id, nullptr, from, to, nullptr,
                               event.transition_kind, std::string_view("{}"), now});
      !st) {
    return st;
  }
  // Each call makes a fresh random log id, so repeating a call adds another log row.
  const std::string log_id = uuid_to_string(new_uuid_v4());
  const std::string message =
      "Flow state transition " + std::string(from) + " -> " + std::string(to);
  return run_statement(conn, kInsertLog,
                       {log_id, id, nullptr, std::string_view("INFO"), message,
                        now_rfc3339()});
}

Status persist_task_transition(sqlite::Connection& conn, const RunEngine& engine,
                               const Uuid& task_run_id, std::string_view event_type,
                               const json::Value* data, bool duplicate) {
  if (duplicate) return {};
  const auto it = engine.tasks_by_id.find(task_run_id);
  if (it == engine.tasks_by_id.end()) {
    return Err("task run not found: " + uuid_to_string(task_run_id));
  }
  if (engine.transition_log.empty()) return Err("missing task transition event");
  const TransitionEvent& event = engine.transition_log.back();
  // Only an event whose task_run_id equals this task is persisted; a flow event or another task's
  // event returns success with no writes.
  if (!event.task_run_id || *event.task_run_id != task_run_id) return {};

  const TaskRun& task = it->second;
  const std::string now = now_rfc3339();
  const std::string id = uuid_to_string(task_run_id);
  const std::string flow_run_id = uuid_to_string(task.flow_run_id);

  // Steps run in order update, event, log, artifact; a failing step returns its error and skips
  // every later one.
  if (auto st = run_statement(conn, kUpdateTaskRun,
                              {run_state_name(task.state),
                               version_bits(task.version), now, id});
      !st) {
    return st;
  }
  // Without data the text is "{}"; the same text fills both the event's data and the artifact's
  // summary.
  const std::string data_text = data ? json::write(*data) : std::string("{}");
  const std::string event_id = uuid_to_string(event.event_id);
  if (auto st = run_statement(
          conn, kInsertEvent,
          {event_id, flow_run_id, id, run_state_name(event.from_state),
           run_state_name(event.to_state), event_type, nullptr, data_text, now});
      !st) {
    return st;
  }
  const std::string log_id = uuid_to_string(new_uuid_v4());
  // Only the event type "task_failed" logs at ERROR; every other type logs at INFO.
  const std::string_view level = event_type == "task_failed" ? "ERROR" : "INFO";
  const std::string message = task.task_key + ": " + std::string(event_type);
  if (auto st = run_statement(conn, kInsertLog,
                              {log_id, flow_run_id, id, level, message,
                               now_rfc3339()});
      !st) {
    return st;
  }
  // Only "task_completed" adds an artifact; for task key "load" its key is "load-result" and its
  // type "result".
  if (event_type != "task_completed") return {};
  const std::string artifact_id = uuid_to_string(new_uuid_v4());
  const std::string key = task.task_key + "-result";
  return run_statement(conn, kInsertArtifact,
                       {artifact_id, flow_run_id, id, std::string_view("result"), key,
                        data_text, now_rfc3339()});
}

Status insert_flow_run_at_path(std::string_view path, const FlowRun& run) {
  // Each *_at_path wrapper forwards its arguments by reference to the connection-taking writer
  // through at_path.
  return at_path(path, [&](sqlite::Connection& c) { return insert_flow_run(c, run); });
}

Status insert_task_run_at_path(std::string_view path, const TaskRun& run,
                               const TaskRunExtras& extras) {
  return at_path(path, [&](sqlite::Connection& c) {
    return insert_task_run(c, run, extras);
  });
}

Status save_flow_manifest_at_path(std::string_view path, const FlowManifest& manifest) {
  return at_path(path,
                 [&](sqlite::Connection& c) { return save_flow_manifest(c, manifest); });
}

Status persist_flow_transition_at_path(std::string_view path, const RunEngine& engine,
                                       const Uuid& run_id, bool duplicate) {
  return at_path(path, [&](sqlite::Connection& c) {
    return persist_flow_transition(c, engine, run_id, duplicate);
  });
}

Status persist_task_transition_at_path(std::string_view path, const RunEngine& engine,
                                       const Uuid& task_run_id,
                                       std::string_view event_type,
                                       const json::Value* data, bool duplicate) {
  return at_path(path, [&](sqlite::Connection& c) {
    return persist_task_transition(c, engine, task_run_id, event_type, data,
                                   duplicate);
  });
}

}  // namespace tarnvale
