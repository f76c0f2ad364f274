// The verdict on a flow run as a whole, from the task runs that count for
// it. Reads task_runs on the engine's bound connection; never touches the
// in-memory engine and writes nothing but the one-time column migration.
#ifndef TARNVALE_FLOW_TERMINAL_OPS_FLOW_TERMINAL_OPS_H_
#define TARNVALE_FLOW_TERMINAL_OPS_FLOW_TERMINAL_OPS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ffi/context.h"
#include "json/json.h"
#include "sqlite/sqlite.h"

namespace tarnvale {

// One task run that counts for its flow's final state, as stored.
struct ContributingChild {
  std::string id;
  std::string task_name;
  std::string state;  // compared byte for byte; the host may store others
  std::string kind;   // "task" when the column is NULL
  std::optional<std::string> child_deployment_run_id;
};

// Handler of "list_contributing_children": {"items":[...],"ok":true}.
ControlResult contributing_children_reply(sqlite::Connection& conn,
                                          const json::Value& payload);
// Handler of "resolve_flow_terminal_state".
ControlResult flow_terminal_state_reply(sqlite::Connection& conn,
                                        const json::Value& payload);

// The children of one flow run whose contribute_to_flow_state is not 0
// (NULL contributes), in seq order. Adds the column first when missing,
// ignoring any failure to do so.
Result<std::vector<ContributingChild>> load_contributing_children(
    sqlite::Connection& conn, std::string_view flow_run_id);

// {"counts":{...},"kind":...,"ok":true,"sample_cancelled":[...],
//  "sample_failures":[...],"sample_incomplete":[...],"state":...}
json::Value terminal_state_summary(const std::vector<ContributingChild>& children);

json::Value child_json(const ContributingChild& child);

}  // namespace tarnvale

#endif  // TARNVALE_FLOW_TERMINAL_OPS_FLOW_TERMINAL_OPS_H_
