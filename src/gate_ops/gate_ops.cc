/*
 * Finds the due gate rows with one SELECT. For each id, apply_task_transition moves the engine's
 * task from PENDING to RUNNING and then to COMPLETED, and each step is persisted to the database
 * right after it is applied. Every request carries the task's current version and a new transition
 * token. The loop stops at the first error, so gates already opened stay opened.
 */
#include "gate_ops/gate_ops.h"

#include "engine/records.h"
#include "engine/run_state.h"
#include "ui_write/ui_write.h"
#include "uuid/uuid.h"

namespace tarnvale {

namespace {

// now is bound as text from format_timestamp, so the comparison relies on gate_open_at being
// stored in that same form.
constexpr std::string_view kSelectDueGates =
    "SELECT id FROM task_runs WHERE kind = 'gate' AND state = 'PENDING' AND "
    "gate_open_at IS NOT NULL AND gate_open_at <= ?1";

SetTaskStateRequest gate_request(const Uuid& id, RunState to, uint64_t version,
                                 std::string_view kind) {
  SetTaskStateRequest request;
  request.task_run_id = id;
  request.to_state = to;
  request.expected_version = version;
  request.transition_token = new_uuid_v4();
  request.transition_kind = std::string(kind);
  return request;
}

}  // namespace

Result<std::vector<std::string>> due_gate_task_ids(sqlite::Connection& conn,
                                                   std::string_view now) {
  auto stmt = conn.prepare(kSelectDueGates);
  if (!stmt) return Err(stmt.error());
  if (auto st = stmt->bind_text(1, now); !st) return Err(st.error());
  std::vector<std::string> ids;
  // A query that cannot start is an error; a later failing step just ends
  // the list with what was read.
  bool first = true;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      if (first) return Err(row.error());
      break;
    }
    first = false;
    if (!*row) break;
    if (auto id = stmt->column_text(0)) ids.push_back(std::move(*id));
  }
  return ids;
}

Result<uint64_t> tick_gate_tasks(sqlite::Connection& conn, RunEngine& engine) {
  return tick_gate_tasks(conn, engine, utc_now());
}

Result<uint64_t> tick_gate_tasks(sqlite::Connection& conn, RunEngine& engine,
                                 UtcTime now) {
  auto ids = due_gate_task_ids(conn, format_timestamp(now));
  if (!ids) return Err(ids.error());

  uint64_t promoted = 0;
  for (const std::string& text : *ids) {
    auto id = parse_uuid(text);
    if (!id) return Err("bad gate task id: " + id.error());

    auto task = engine.tasks_by_id.find(*id);
    // A gate the engine does not hold, or holds in any other state, is skipped and not counted.
    if (task == engine.tasks_by_id.end() || task->second.state != RunState::kPending) {
      continue;
    }

    auto running = apply_task_transition(
        engine, gate_request(*id, RunState::kRunning, task->second.version,
                             "task_running"));
    if (!running) return Err("gate running: " + engine_error_text(running.error()));
    if (auto st = persist_task_transition(conn, engine, *id, "task_running", nullptr,
                                          running->duplicate);
        !st) {
      return Err(st.error());
    }

    // The task is looked up again so that the COMPLETED request carries the version that the
    // RUNNING step left.
    task = engine.tasks_by_id.find(*id);
    if (task == engine.tasks_by_id.end()) return Err("gate task missing after running");

    auto completed = apply_task_transition(
        engine, gate_request(*id, RunState::kCompleted, task->second.version,
                             "task_completed"));
    if (!completed) {
      return Err("gate completed: " + engine_error_text(completed.error()));
    }
    if (auto st = persist_task_transition(conn, engine, *id, "task_completed",
                                          nullptr, completed->duplicate);
        !st) {
      return Err(st.error());
    }

    // A gate counts as promoted unless both of its steps were reported as duplicates.
    if (!(running->duplicate && completed->duplicate)) ++promoted;
  }
  return promoted;
}

}  // namespace tarnvale
