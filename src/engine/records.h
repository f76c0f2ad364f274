// The records through which the host describes runs and state changes, and
// their JSON readers. Readers accept an object (fields by name) or an array
// (fields by position) and report the first fault with a fixed text.
#ifndef TARNVALE_ENGINE_RECORDS_H_
#define TARNVALE_ENGINE_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "engine/run_state.h"
#include "json/json.h"
#include "uuid/uuid.h"

namespace tarnvale {

struct FlowRun {
  Uuid id;
  std::string name;
  RunState state = RunState::kScheduled;
  uint64_t version = 0;
  std::optional<Uuid> parent_flow_run_id;
  std::optional<Uuid> parent_task_run_id;
  std::optional<Uuid> root_flow_run_id;
  std::optional<std::string> execution_mode;
  uint32_t depth = 0;
};

struct TaskRun {
  Uuid id;
  Uuid flow_run_id;
  std::string task_key;
  RunState state = RunState::kScheduled;
  uint64_t version = 0;
};

struct SetStateRequest {
  Uuid run_id;
  RunState to_state = RunState::kScheduled;
  std::optional<uint64_t> expected_version;
  Uuid transition_token;
  std::string transition_kind;
};

struct SetTaskStateRequest {
  Uuid task_run_id;
  RunState to_state = RunState::kScheduled;
  std::optional<uint64_t> expected_version;
  Uuid transition_token;
  std::string transition_kind;
};

Result<FlowRun> read_flow_run(const json::Value& value);
Result<TaskRun> read_task_run(const json::Value& value);
Result<SetStateRequest> read_set_state_request(const json::Value& value);
Result<SetTaskStateRequest> read_set_task_state_request(const json::Value& value);

}  // namespace tarnvale

#endif  // TARNVALE_ENGINE_RECORDS_H_
