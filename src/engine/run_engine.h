// The in-memory store of one engine: flow runs, task runs, the state
// machine, the log of applied transitions and the applied tokens that make
// a repeated request harmless. Callers hold the engine's lock.
#ifndef TARNVALE_ENGINE_RUN_ENGINE_H_
#define TARNVALE_ENGINE_RUN_ENGINE_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/records.h"
#include "engine/run_state.h"
#include "engine/token_set.h"
#include "engine/transition_log.h"
#include "uuid/uuid.h"

namespace tarnvale {

struct TransitionEvent {
  Uuid event_id;
  Uuid run_id;  // the flow run; for a task, its flow_run_id
  std::optional<Uuid> task_run_id;
  RunState from_state;
  RunState to_state;
  std::string transition_kind;
};

struct TransitionOutcome {
  uint64_t version = 0;
  RunState state = RunState::kScheduled;
  bool duplicate = false;
};

struct MissingRun { Uuid run_id; };
struct MissingTask { Uuid task_run_id; };
struct InvalidTransition { RunState from; RunState to; };
struct VersionConflict { uint64_t expected; uint64_t actual; };
using EngineError =
    std::variant<MissingRun, MissingTask, InvalidTransition, VersionConflict>;

// "flow run not found: <id>", "invalid transition from Completed to Running", ...
std::string engine_error_text(const EngineError& error);

struct RunEngine {
  std::unordered_map<Uuid, FlowRun, UuidHash> flows_by_id;
  std::unordered_map<Uuid, TaskRun, UuidHash> tasks_by_id;
  BlockLog<TransitionEvent> transition_log;
  TokenSet applied_tokens;
};

std::expected<TransitionOutcome, EngineError> apply_flow_transition(
    RunEngine& engine, SetStateRequest request);
std::expected<TransitionOutcome, EngineError> apply_task_transition(
    RunEngine& engine, SetTaskStateRequest request);
void upsert_flow(RunEngine& engine, FlowRun run);
void upsert_task(RunEngine& engine, TaskRun run);
std::expected<void, EngineError> checkpoint_flow(RunEngine& engine, const Uuid& id,
                                                 RunState state, uint64_t version);
std::expected<void, EngineError> checkpoint_task(RunEngine& engine, const Uuid& id,
                                                 RunState state, uint64_t version);

}  // namespace tarnvale

#endif  // TARNVALE_ENGINE_RUN_ENGINE_H_
