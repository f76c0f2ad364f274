#include "ffi/dispatchers.h"

namespace tarnvale {

ControlResult dispatch_deployment_op(EngineContext&, std::string_view op, const json::Value&) {
  return Err(unknown_op_text(op));
}

}  // namespace tarnvale
