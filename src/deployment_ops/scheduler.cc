#include "deployment_ops/scheduler.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "deployment_ops/maintenance.h"
#include "ffi/mod.h"

namespace tarnvale {
namespace {

// One uninterrupted sleep of any length. Slept in bounded slices so that an
// interval near 2^64 ms never overflows a clock type.
void sleep_ms(uint64_t total) {
  constexpr uint64_t kSlice = 3'600'000;  // one hour
  while (total > 0) {
    uint64_t slice = std::min(total, kSlice);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(slice)));
    total -= slice;
  }
}

void run_loop(const std::atomic<bool>& stop_flag, uint64_t interval_ms, uint64_t handle,
              int64_t stale_after_seconds) {
  for (;;) {
    if (stop_flag.load()) return;
    sleep_ms(interval_ms);
    if (stop_flag.load()) return;
    auto found = lookup_engine(handle);
    if (!found) return;
    std::shared_ptr<GuardedEngine> engine = std::move(*found);
    std::lock_guard<std::mutex> hold(engine->lock);
    if (engine->broken) return;
    try {
      // The binding is read afresh each cycle; only SQLite gets cycles. The
      // outcome, summary or error text, is dropped.
      EngineContext& ctx = engine->context;
      if (ctx.sqlite_conn) (void)run_deployment_maintenance(*ctx.sqlite_conn, stale_after_seconds);
    } catch (...) {
      // An unexpected fault mid-cycle may have left the engine half-changed:
      // mark its lock broken for good and end the thread.
      engine->broken = true;
      return;
    }
  }
}

}  // namespace

uint64_t clamp_scheduler_interval(uint64_t interval_ms) {
  return interval_ms >= 51 ? interval_ms : 50;
}

int64_t clamp_scheduler_stale(int64_t stale_after_seconds) {
  return stale_after_seconds >= 2 ? stale_after_seconds : 1;
}

void deployment_scheduler_loop(std::shared_ptr<std::atomic<bool>> stop_flag,
                               uint64_t interval_ms, uint64_t handle,
                               int64_t stale_after_seconds) {
  try {
    run_loop(*stop_flag, interval_ms, handle, stale_after_seconds);
  } catch (...) {
    // Nothing may unwind out of a thread; the scheduler just ends.
  }
}

}  // namespace tarnvale
