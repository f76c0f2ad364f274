/*
 * Applies state changes to the flow and task runs held in a RunEngine, and renders engine errors
 * as text. A transition is checked in a fixed order: token already applied, run present, expected
 * version, then the state machine. Only after that is an event logged, the state and version
 * changed and the token recorded. The upsert and checkpoint functions write records or states
 * directly, skipping the state machine, the log and the tokens.
 */
#include "engine/run_engine.h"

namespace tarnvale {
namespace {

template <class... F>
struct Overloaded : F... { using F::operator()...; };

}  // namespace

// Each alternative of EngineError has its own lambda; an alternative without one makes the
// std::visit call fail to compile.
std::string engine_error_text(const EngineError& error) {
  return std::visit(
      Overloaded{
          [](const MissingRun& e) { return "flow run not found: " + uuid_to_string(e.run_id); },
          [](const MissingTask& e) {
            return "task run not found: " + uuid_to_string(e.task_run_id);
          },
          [](const InvalidTransition& e) {
            return "invalid transition from " + std::string(run_state_label(e.from)) +
                   " to " + std::string(run_state_label(e.to));
          },
          [](const VersionConflict& e) {
            return "optimistic concurrency check failed: expected " +
                   std::to_string(e.expected) + ", got " + std::to_string(e.actual);
          },
      },
      error);
}

std::expected<TransitionOutcome, EngineError> apply_flow_transition(
    RunEngine& engine, SetStateRequest request) {
  engine.applied_tokens.prefetch(request.transition_token);
  auto it = engine.flows_by_id.find(request.run_id);
  // A token already applied answers with the run's current version and state marked duplicate,
  // with no version or transition check. The set is shared with task transitions, so a token used
  // for a task also counts here. Example: a run moved to COMPLETED at version 4 answers {4,
  // COMPLETED, true} to the same request repeated.
  if (engine.applied_tokens.contains(request.transition_token)) {
    // An applied token for an unknown run id still reports the run as missing.
    if (it == engine.flows_by_id.end()) return std::unexpected(MissingRun{request.run_id});
    return TransitionOutcome{it->second.version, it->second.state, true};
  }
  if (it == engine.flows_by_id.end()) return std::unexpected(MissingRun{request.run_id});
  FlowRun& run = it->second;
  // Checked before the transition, so a stale version is reported as a conflict even when the move
  // would also be invalid. An absent expected_version skips this check.
  if (request.expected_version && *request.expected_version != run.version) {
    return std::unexpected(VersionConflict{*request.expected_version, run.version});
  }
  if (!transition_allowed(run.state, request.to_state)) {
    return std::unexpected(InvalidTransition{run.state, request.to_state});
  }
  // Everything that can fail comes before the first change, so a failed
  // allocation leaves the run, the log and the tokens as they were.
  engine.applied_tokens.reserve_one();
  // The event records the state before the change and gets a new id for each applied transition.
  engine.transition_log.push_back(TransitionEvent{new_uuid_v4(), run.id, std::nullopt,
                                                  run.state, request.to_state,
                                                  std::move(request.transition_kind)});
  run.state = request.to_state;
  run.version += 1;  // wraps, as an unsigned counter does
  engine.applied_tokens.insert(request.transition_token);
  // Example: a RUNNING run at version 3 moved to COMPLETED returns version 4, COMPLETED, not
  // duplicate.
  return TransitionOutcome{run.version, run.state, false};
}

std::expected<TransitionOutcome, EngineError> apply_task_transition(
    RunEngine& engine, SetTaskStateRequest request) {
  engine.applied_tokens.prefetch(request.transition_token);
  auto it = engine.tasks_by_id.find(request.task_run_id);
  if (engine.applied_tokens.contains(request.transition_token)) {
    if (it == engine.tasks_by_id.end()) {
      return std::unexpected(MissingTask{request.task_run_id});
    }
    return TransitionOutcome{it->second.version, it->second.state, true};
  }
  if (it == engine.tasks_by_id.end()) return std::unexpected(MissingTask{request.task_run_id});
  TaskRun& run = it->second;
  if (request.expected_version && *request.expected_version != run.version) {
    return std::unexpected(VersionConflict{*request.expected_version, run.version});
  }
  if (!transition_allowed(run.state, request.to_state)) {
    return std::unexpected(InvalidTransition{run.state, request.to_state});
  }
  // Everything that can fail comes before the first change, so a failed
  // allocation leaves the run, the log and the tokens as they were.
  engine.applied_tokens.reserve_one();
  // For a task, the event carries the owning flow run id as run_id and the task id separately.
  engine.transition_log.push_back(TransitionEvent{new_uuid_v4(), run.flow_run_id, run.id,
                                                  run.state, request.to_state,
                                                  std::move(request.transition_kind)});
  run.state = request.to_state;
  run.version += 1;
  engine.applied_tokens.insert(request.transition_token);
  return TransitionOutcome{run.version, run.state, false};
}

void upsert_flow(RunEngine& engine, FlowRun run) {
  // The id is copied first so the key does not refer into the record being moved.
  Uuid id = run.id;
  // Replaces any existing run whole, with no transition check, log event or token.
  engine.flows_by_id.insert_or_assign(id, std::move(run));
}

void upsert_task(RunEngine& engine, TaskRun run) {
  Uuid id = run.id;
  engine.tasks_by_id.insert_or_assign(id, std::move(run));
}

std::expected<void, EngineError> checkpoint_flow(RunEngine& engine, const Uuid& id,
                                                 RunState state, uint64_t version) {
  auto it = engine.flows_by_id.find(id);
  if (it == engine.flows_by_id.end()) return std::unexpected(MissingRun{id});
  // Sets state and version as given, bypassing transition_allowed and the log; only a missing id
  // fails.
  it->second.state = state;
  it->second.version = version;
  return {};
}

std::expected<void, EngineError> checkpoint_task(RunEngine& engine, const Uuid& id,
                                                 RunState state, uint64_t version) {
  auto it = engine.tasks_by_id.find(id);
  if (it == engine.tasks_by_id.end()) return std::unexpected(MissingTask{id});
  it->second.state = state;
  it->second.version = version;
  return {};
}

}  // namespace tarnvale
