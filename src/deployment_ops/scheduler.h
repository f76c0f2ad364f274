// The background scheduler thread of one engine.
#ifndef TARNVALE_DEPLOYMENT_OPS_SCHEDULER_H_
#define TARNVALE_DEPLOYMENT_OPS_SCHEDULER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/result.h"
#include "ffi/context.h"

namespace tarnvale {

// What a scheduler thread shares with its registry entry: the stop flag,
// which the entry raises and which ends the thread's sleep early, and the end
// mark, which the thread sets as it leaves so that the registry can join it
// without waiting.
struct SchedulerSignals {
  // The flag is raised under `lock`, which the sleeper holds from its check
  // of the flag until it waits, so no raise falls between the two.
  std::mutex lock;
  std::condition_variable wake;
  std::atomic<bool> stop_flag{false};  // once raised, stays raised
  std::atomic<bool> ended{false};
};

// Raises the stop flag and wakes the thread if it sleeps.
void raise_scheduler_stop(SchedulerSignals& signals);

// Sleeps the interval (cut short by a stop), finds the engine, takes its lock
// and runs one maintenance cycle, until the stop flag is raised, the engine
// is gone or its lock is found broken; then sets the end mark.
void deployment_scheduler_loop(std::shared_ptr<SchedulerSignals> signals,
                               uint64_t interval_ms, uint64_t handle,
                               int64_t stale_after_seconds);

// The interval and stale time a scheduler actually uses: at least 50 ms and
// at least 1 second.
uint64_t clamp_scheduler_interval(uint64_t interval_ms);
int64_t clamp_scheduler_stale(int64_t stale_after_seconds);

}  // namespace tarnvale

#endif  // TARNVALE_DEPLOYMENT_OPS_SCHEDULER_H_
