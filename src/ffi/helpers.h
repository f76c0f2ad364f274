// Payload getters with their fixed texts, and the reply objects that the run
// control operations share.
#ifndef TARNVALE_FFI_HELPERS_H_
#define TARNVALE_FFI_HELPERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/run_engine.h"
#include "engine/run_state.h"
#include "ffi/context.h"
#include "json/json.h"
#include "uuid/uuid.h"

namespace tarnvale {

// {"error":{"code":"fallback","message":"unknown control op: <op>"},"ok":false}
json::Value fallback_reply(std::string_view op);
// {"ok":true}
json::Value ok_reply();

Result<uint64_t> require_u64(const json::Value& payload, std::string_view key);
Result<Uuid> require_uuid(const json::Value& payload, std::string_view key);
Result<RunState> require_run_state(const json::Value& payload, std::string_view key);
// A JSON string under the key, else none.
std::optional<std::string> optional_string(const json::Value& payload, std::string_view key);
// The payload's "db_path" string, else the engine's db_location.
Result<std::string> resolve_db_path(const EngineContext& ctx, const json::Value& payload);

json::Value engine_error_json(const EngineError& error);
// {"error":<engine_error_json>,"ok":false}
json::Value engine_error_reply(const EngineError& error);
json::Value transition_reply(const TransitionOutcome& outcome);

}  // namespace tarnvale

#endif  // TARNVALE_FFI_HELPERS_H_
