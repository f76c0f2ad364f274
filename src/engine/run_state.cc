/*
 * Maps RunState values to upper-case names and display labels by index into two arrays, reads a
 * state from JSON, and decides which moves the state machine allows. Both arrays must list the
 * states in enum order, because the enum value is the index.
 */
#include "engine/run_state.h"

#include <array>

namespace tarnvale {
namespace {

constexpr std::array<std::string_view, 7> kNames = {
    "SCHEDULED", "PENDING", "RUNNING", "PAUSED", "COMPLETED", "FAILED", "CANCELLED"};
constexpr std::array<std::string_view, 7> kLabels = {
    "Scheduled", "Pending", "Running", "Paused", "Completed", "Failed", "Cancelled"};

Result<RunState> state_from_variant_name(std::string_view name) {
  if (auto s = run_state_from_name(name)) return *s;
  return Err("unknown variant `" + std::string(name) +
             "`, expected one of `SCHEDULED`, `PENDING`, `RUNNING`, `PAUSED`, "
             "`COMPLETED`, `FAILED`, `CANCELLED`");
}

}  // namespace

std::string_view run_state_name(RunState state) {
  return kNames[static_cast<size_t>(state)];
}

std::string_view run_state_label(RunState state) {
  return kLabels[static_cast<size_t>(state)];
}

// Exact, case-sensitive match: "RUNNING" reads, while "Running" and "running" do not.
std::optional<RunState> run_state_from_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<RunState>(i);
  }
  return std::nullopt;
}

Result<RunState> read_run_state(const json::Value& value) {
  if (const std::string* s = value.as_string()) return state_from_variant_name(*s);
  if (const json::Object* o = value.as_object()) {
    // Example: {"RUNNING": null} reads as kRunning, {"RUNNING": 1} fails as not unit, and an
    // object with two keys fails here.
    if (o->size() != 1) return Err("invalid value: map, expected map with a single key");
    const auto& [key, inner] = *o->begin();
    auto state = state_from_variant_name(key);
    if (!state) return state;
    if (!inner.is_null()) {
      return Err("invalid type: " + json::describe_found(inner) + ", expected unit");
    }
    return state;
  }
  return Err("invalid type: " + json::describe_found(value) +
             ", expected string or map");
}

bool transition_allowed(RunState from, RunState to) {
  using S = RunState;
  switch (from) {
    case S::kScheduled: return to == S::kPending || to == S::kCancelled;
    case S::kPending: return to == S::kRunning || to == S::kCancelled;
    case S::kRunning:
      return to == S::kPaused || to == S::kCompleted || to == S::kFailed ||
             to == S::kCancelled;
    case S::kPaused: return to == S::kRunning || to == S::kCancelled;
    // Completed, failed and cancelled are final: no move leaves them.
    case S::kCompleted:
    case S::kFailed:
    case S::kCancelled: return false;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

}  // namespace tarnvale
