// The background scheduler thread of one engine.
#ifndef TARNVALE_DEPLOYMENT_OPS_SCHEDULER_H_
#define TARNVALE_DEPLOYMENT_OPS_SCHEDULER_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "ffi/context.h"

namespace tarnvale {

// Sleeps the interval, finds the engine, takes its lock and runs one
// maintenance cycle, until the stop flag is raised, the engine is gone or its
// lock is found broken.
void deployment_scheduler_loop(std::shared_ptr<std::atomic<bool>> stop_flag,
                               uint64_t interval_ms, uint64_t handle,
                               int64_t stale_after_seconds);

// The interval and stale time a scheduler actually uses: at least 50 ms and
// at least 1 second.
uint64_t clamp_scheduler_interval(uint64_t interval_ms);
int64_t clamp_scheduler_stale(int64_t stale_after_seconds);

}  // namespace tarnvale

#endif  // TARNVALE_DEPLOYMENT_OPS_SCHEDULER_H_
