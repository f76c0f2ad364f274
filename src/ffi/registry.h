// The engine registry: handle to shared engine context. Every control call
// looks its engine up here, from any number of threads at once.
#ifndef TARNVALE_FFI_REGISTRY_H_
#define TARNVALE_FFI_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/result.h"
#include "ffi/context.h"

namespace tarnvale {

// An engine context behind its own lock. The broken mark is set when a
// holder ends abnormally and is never cleared.
struct GuardedEngine {
  std::mutex lock;
  bool broken = false;  // guarded by lock
  EngineContext context;
};

// A new shared reference to the handle's engine (not locked), or
// "invalid engine handle 0" / "unknown engine handle <n>".
Result<std::shared_ptr<GuardedEngine>> lookup_engine(uint64_t handle);

void register_engine(uint64_t handle, std::shared_ptr<GuardedEngine> engine);

// Unregisters the handle. When the registry held the last reference the
// engine is destroyed before the handle's part of the registry is unlocked;
// otherwise the last call still using it destroys it.
void unregister_engine(uint64_t handle);

}  // namespace tarnvale

#endif  // TARNVALE_FFI_REGISTRY_H_
