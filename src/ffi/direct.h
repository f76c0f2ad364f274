// The direct path of tarnvale_control for the hot in-memory operations
// ("register_flow", "register_task", "set_flow_state", "set_task_state"):
// the request record is read straight from the payload text and the reply
// written straight into the host's buffer, without a JSON value between.
#ifndef TARNVALE_FFI_DIRECT_H_
#define TARNVALE_FFI_DIRECT_H_

#include <cstdint>

namespace tarnvale {

// The reply for the host, or null when the direct path declines: another
// operation, or a payload that is anything but one flat object of plain
// members whose values all read without fault. Declining happens before
// anything is looked up or changed, so the general path then answers
// exactly as if the direct path did not exist, error texts included.
char* direct_control(uint64_t handle, const char* op, const char* payload_json);

}  // namespace tarnvale

#endif  // TARNVALE_FFI_DIRECT_H_
