/*
 * Answers the two flow-terminal control operations from an engine's SQLite connection.
 * dispatch_flow_terminal_op checks the op name and the binding. Both handlers then read
 * flow_run_id from the payload and load the contributing children with one SELECT. The list
 * handler returns every child as JSON, while the resolve handler folds them into counts, capped
 * samples and a single state and kind.
 */
#include "flow_terminal_ops/flow_terminal_ops.h"

#include <cstddef>
#include <cstdint>

#include "ffi/dispatchers.h"
#include "ui_write/ui_write.h"

namespace tarnvale {

namespace {

constexpr std::string_view kListOp = "list_contributing_children";
constexpr std::string_view kResolveOp = "resolve_flow_terminal_state";

// COALESCE turns a NULL kind into 'task' and a NULL contribute_to_flow_state into 1, so rows that
// never set the column still count; ?1 is the flow run id.
constexpr std::string_view kSelectChildren =
    "SELECT id, task_name, state, COALESCE(kind, 'task'), child_deployment_run_id "
    "FROM task_runs WHERE flow_run_id = ?1 AND COALESCE(contribute_to_flow_state, "
    "1) != 0 ORDER BY seq ASC";

// Each sample list keeps the first few children of its category so the
// verdict stays small however many children a flow has.
constexpr size_t kSampleCap = 8;

enum class Category { kCompleted, kFailed, kCancelled, kNonTerminal, kOther };

// States are matched exactly, so a lower-case or unlisted state falls to kOther.
Category category_of(std::string_view state) {
  if (state == "COMPLETED") return Category::kCompleted;
  if (state == "FAILED") return Category::kFailed;
  if (state == "CANCELLED") return Category::kCancelled;
  if (state == "SCHEDULED" || state == "PENDING" || state == "RUNNING" ||
      state == "PAUSED" || state == "CANCELLING") {
    return Category::kNonTerminal;
  }
  return Category::kOther;
}

Result<std::string> flow_run_id_of(const json::Value& payload) {
  const json::Value* v = payload.find("flow_run_id");
  // An absent flow_run_id and one that is not a string give the same error; an empty string
  // passes.
  if (!v || !v->is_string()) return Err("missing flow_run_id");
  return *v->as_string();
}

void add_sample(json::Array& samples, const ContributingChild& child) {
  // Only the first kSampleCap children of a category, in seq order, are kept; the counts still
  // include every child.
  if (samples.size() < kSampleCap) samples.push_back(child_json(child));
}

}  // namespace

json::Value child_json(const ContributingChild& child) {
  json::Object o;
  // A child with no deployment run gets an explicit null rather than a missing key.
  o["child_deployment_run_id"] = child.child_deployment_run_id
                                     ? json::Value(*child.child_deployment_run_id)
                                     : json::Value(nullptr);
  o["id"] = child.id;
  o["kind"] = child.kind;
  o["state"] = child.state;
  o["task_name"] = child.task_name;
  return o;
}

Result<std::vector<ContributingChild>> load_contributing_children(
    sqlite::Connection& conn, std::string_view flow_run_id) {
  // Best effort: when it cannot run, the SELECT below names the missing
  // column in its own error.
  (void)ensure_contribute_column(conn);

  auto stmt = conn.prepare(kSelectChildren);
  if (!stmt) return Err(stmt.error());
  if (auto st = stmt->bind_text(1, flow_run_id); !st) return Err(st.error());
  std::vector<ContributingChild> children;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Err(row.error());
    // A false row means the rows are exhausted; any step or column error discards the children
    // read so far.
    if (!*row) break;
    ContributingChild child;
    auto id = stmt->column_text(0);
    if (!id) return Err(id.error());
    auto task_name = stmt->column_text(1);
    if (!task_name) return Err(task_name.error());
    auto state = stmt->column_text(2);
    if (!state) return Err(state.error());
    auto kind = stmt->column_text(3);
    if (!kind) return Err(kind.error());
    auto deployment_run = stmt->column_opt_text(4);
    if (!deployment_run) return Err(deployment_run.error());
    child.id = std::move(*id);
    child.task_name = std::move(*task_name);
    child.state = std::move(*state);
    child.kind = std::move(*kind);
    child.child_deployment_run_id = std::move(*deployment_run);
    children.push_back(std::move(child));
  }
  return children;
}

json::Value terminal_state_summary(const std::vector<ContributingChild>& children) {
  uint64_t completed = 0, failed = 0, cancelled = 0, non_terminal = 0, other = 0;
  json::Array sample_failures, sample_cancelled, sample_incomplete;
  for (const ContributingChild& child : children) {
    switch (category_of(child.state)) {
      case Category::kCompleted:
        ++completed;
        break;
      case Category::kFailed:
        ++failed;
        add_sample(sample_failures, child);
        break;
      case Category::kCancelled:
        ++cancelled;
        add_sample(sample_cancelled, child);
        break;
      case Category::kNonTerminal:
        ++non_terminal;
        add_sample(sample_incomplete, child);
        break;
      case Category::kOther:
        // An unknown state is a failure, and is also counted apart.
        ++other;
        ++failed;
        add_sample(sample_failures, child);
        break;
    }
  }
  const uint64_t total = children.size();

  std::string_view state, kind;
  // The checks run in order, so one cancelled child outweighs any failures. COMPLETED, FAILED and
  // CANCELLED give CANCELLED/child_cancelled. COMPLETED and RUNNING give
  // FAILED/incomplete_children. COMPLETED and an unknown state give FAILED/child_failed with other
  // 1. No children give COMPLETED/empty.
  if (total == 0) {
    state = "COMPLETED";
    kind = "empty";
  } else if (cancelled > 0) {
    state = "CANCELLED";
    kind = "child_cancelled";
  } else if (failed > 0) {
    state = "FAILED";
    kind = "child_failed";
  } else if (non_terminal > 0) {
    state = "FAILED";
    kind = "incomplete_children";
  } else {
    state = "COMPLETED";
    kind = "all_completed";
  }

  // Keys are set in byte order, upper case first. COMPLETED, FAILED, CANCELLED and non_terminal
  // add up to total; other is a part of FAILED, not an extra count.
  json::Object counts;
  counts["CANCELLED"] = cancelled;
  counts["COMPLETED"] = completed;
  counts["FAILED"] = failed;
  counts["non_terminal"] = non_terminal;
  counts["other"] = other;
  counts["total"] = total;

  json::Object reply;
  reply["counts"] = std::move(counts);
  reply["kind"] = kind;
  reply["ok"] = true;
  reply["sample_cancelled"] = std::move(sample_cancelled);
  reply["sample_failures"] = std::move(sample_failures);
  reply["sample_incomplete"] = std::move(sample_incomplete);
  reply["state"] = state;
  return reply;
}

ControlResult contributing_children_reply(sqlite::Connection& conn,
                                          const json::Value& payload) {
  auto flow_run_id = flow_run_id_of(payload);
  if (!flow_run_id) return Err(flow_run_id.error());
  auto children = load_contributing_children(conn, *flow_run_id);
  if (!children) return Err(children.error());
  json::Array items;
  items.reserve(children->size());
  for (const ContributingChild& child : *children) items.push_back(child_json(child));
  json::Object reply;
  reply["items"] = std::move(items);
  reply["ok"] = true;
  return reply;
}

ControlResult flow_terminal_state_reply(sqlite::Connection& conn,
                                        const json::Value& payload) {
  auto flow_run_id = flow_run_id_of(payload);
  if (!flow_run_id) return Err(flow_run_id.error());
  auto children = load_contributing_children(conn, *flow_run_id);
  if (!children) return Err(children.error());
  return terminal_state_summary(*children);
}

ControlResult dispatch_flow_terminal_op(EngineContext& ctx, std::string_view op,
                                        const json::Value& payload) {
  // Any other op name is refused before the connection is looked at.
  if (op != kListOp && op != kResolveOp) return Err(unknown_op_text(op));
  // Only an SQLite binding serves; a PostgreSQL client is not looked at.
  if (!ctx.sqlite_conn || !*ctx.sqlite_conn) {
    return Err(std::string(op) + " requires bind_db");
  }
  if (op == kListOp) return contributing_children_reply(*ctx.sqlite_conn, payload);
  return flow_terminal_state_reply(*ctx.sqlite_conn, payload);
}

}  // namespace tarnvale
