/*
 * Builds the error texts and reply objects that the control dispatchers share, and reads typed
 * fields from a parsed payload. Each require_ getter answers a missing or wrongly typed key with a
 * fixed error text naming the key, while optional_string and resolve_db_path give none or a
 * fallback instead. engine_error_json turns an EngineError into an object carrying a code;
 * engine_error_reply wraps it, and the direct path uses it for refusals.
 */
#include "ffi/helpers.h"

#include "ffi/dispatchers.h"

namespace tarnvale {

std::string unknown_op_text(std::string_view op) {
  std::string text = "unknown control op: ";
  text.append(op);
  return text;
}

json::Value fallback_reply(std::string_view op) {
  return json::Object{
      {"error", json::Object{{"code", "fallback"}, {"message", unknown_op_text(op)}}},
      {"ok", false}};
}

json::Value ok_reply() { return json::Object{{"ok", true}}; }

Result<uint64_t> require_u64(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.find(key);
  if (v) {
    // A value that is present but not an unsigned integer gets the same "missing" text as an
    // absent key.
    if (const uint64_t* n = v->as_u64()) return *n;
  }
  return Err("missing u64 field " + std::string(key));
}

Result<Uuid> require_uuid(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.find(key);
  const std::string* s = v ? v->as_string() : nullptr;
  if (!s) return Err("missing string field " + std::string(key));
  // Malformed UUID text returns parse_uuid's own error unchanged.
  return parse_uuid(*s);
}

Result<RunState> require_run_state(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.find(key);
  // Only absence is checked here; the value's type is left to read_run_state.
  if (!v) return Err("missing field " + std::string(key));
  return read_run_state(*v);
}

std::optional<std::string> optional_string(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.find(key);
  if (v) {
    if (const std::string* s = v->as_string()) return *s;
  }
  return std::nullopt;
}

Result<std::string> resolve_db_path(const EngineContext& ctx, const json::Value& payload) {
  // A payload "db_path" string wins over the bound location. A db_path that is not a string is
  // treated as absent.
  if (auto path = optional_string(payload, "db_path")) return std::move(*path);
  if (ctx.db_location) return *ctx.db_location;
  return Err("missing db path (call bind_db or provide db_path)");
}

json::Value engine_error_json(const EngineError& error) {
  json::Object obj;
  obj.emplace("message", engine_error_text(error));
  // The message is always set. Any variant not matched below gets no code and no extra members.
  if (auto* e = std::get_if<MissingRun>(&error)) {
    obj.emplace("code", "missing_run");
    obj.emplace("run_id", uuid_to_string(e->run_id));
  } else if (auto* e = std::get_if<MissingTask>(&error)) {
    obj.emplace("code", "missing_task");
    obj.emplace("task_run_id", uuid_to_string(e->task_run_id));
  } else if (auto* e = std::get_if<InvalidTransition>(&error)) {
    obj.emplace("code", "invalid_transition");
    obj.emplace("from", std::string(run_state_name(e->from)));
    obj.emplace("to", std::string(run_state_name(e->to)));
  } else if (auto* e = std::get_if<VersionConflict>(&error)) {
    obj.emplace("code", "version_conflict");
    obj.emplace("expected", e->expected);
    obj.emplace("actual", e->actual);
  }
  return obj;
}

json::Value engine_error_reply(const EngineError& error) {
  return json::Object{{"error", engine_error_json(error)}, {"ok", false}};
}

json::Value transition_reply(const TransitionOutcome& outcome) {
  return json::Object{{"current_state", std::string(run_state_name(outcome.state))},
                      {"ok", true},
                      {"status", outcome.duplicate ? "duplicate" : "applied"},
                      {"version", outcome.version}};
}

}  // namespace tarnvale
