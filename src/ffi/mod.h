// The engine registry, the scheduler registry and the reply envelopes that
// stand between the seven C exports and the dispatchers.
#ifndef TARNVALE_FFI_MOD_H_
#define TARNVALE_FFI_MOD_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "ffi/context.h"
#include "ffi/registry.h"

namespace tarnvale {

// Raises the stop flag of the handle's scheduler and waits for its thread.
void stop_scheduler(uint64_t handle);

// An owned copy of a C string that must be valid UTF-8: "received null
// pointer" or the UTF-8 reader's text.
Result<std::string> string_from_c(const char* p);
// The same check, viewing the caller's bytes instead of copying them.
Result<std::string_view> checked_view_from_c(const char* p);

// Routes one control operation (payload already parsed) on a locked context.
ControlResult route_control(EngineContext& ctx, std::string_view op,
                            const json::Value& payload);

// {"ok":false,"error":{"code":"ffi","message":"<message>"}}
std::string ffi_envelope(std::string_view message);
// {"error":{"code":"dispatch","message":"<text>"},"ok":false}
std::string dispatch_envelope(std::string_view text);
// {"error":"<message>"}
std::string query_envelope(std::string_view message);

// A reply text copied into a buffer for the host.
char* hand_over(const std::string& text);

// The whole of tarnvale_control and tarnvale_query, as texts. control_text
// always takes the general path, through the parsed JSON value.
std::string control_text(uint64_t handle, const char* op, const char* payload_json);
std::string query_text(const char* db_path, const char* kind, const char* params_json);

}  // namespace tarnvale

#endif  // TARNVALE_FFI_MOD_H_
