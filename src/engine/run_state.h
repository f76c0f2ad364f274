// The seven run states, their stored names and display labels.
#ifndef TARNVALE_ENGINE_RUN_STATE_H_
#define TARNVALE_ENGINE_RUN_STATE_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "json/json.h"

namespace tarnvale {

enum class RunState : uint8_t {
  kScheduled,
  kPending,
  kRunning,
  kPaused,
  kCompleted,
  kFailed,
  kCancelled,
};

// "SCHEDULED", "PENDING", ...: written to JSON and to SQLite state columns.
std::string_view run_state_name(RunState state);
// "Scheduled", "Pending", ...: only in the invalid-transition text.
std::string_view run_state_label(RunState state);
std::optional<RunState> run_state_from_name(std::string_view name);

// A state name as a string, or an object with the name as its single key
// and null as its value.
Result<RunState> read_run_state(const json::Value& value);

// True when the state machine allows from -> to.
bool transition_allowed(RunState from, RunState to);

}  // namespace tarnvale

#endif  // TARNVALE_ENGINE_RUN_STATE_H_
