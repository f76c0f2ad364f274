// The four control dispatchers that tarnvale_control routes to.
#ifndef TARNVALE_FFI_DISPATCHERS_H_
#define TARNVALE_FFI_DISPATCHERS_H_

#include <string_view>

#include "ffi/context.h"

namespace tarnvale {

// The fourteen run operations.
ControlResult dispatch_fsm_op(EngineContext& ctx, std::string_view op,
                              const json::Value& payload);
// "list_contributing_children" and "resolve_flow_terminal_state".
ControlResult dispatch_flow_terminal_op(EngineContext& ctx, std::string_view op,
                                        const json::Value& payload);
// Every name that begins with "gcl_".
ControlResult dispatch_gcl_op(EngineContext& ctx, std::string_view op,
                              const json::Value& payload);
// The sixteen deployment operations.
ControlResult dispatch_deployment_op(EngineContext& ctx, std::string_view op,
                                     const json::Value& payload);

// "unknown control op: <op>"
std::string unknown_op_text(std::string_view op);

}  // namespace tarnvale

#endif  // TARNVALE_FFI_DISPATCHERS_H_
