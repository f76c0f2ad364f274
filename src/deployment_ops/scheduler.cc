#include "deployment_ops/scheduler.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "deployment_ops/maintenance.h"
#include "ffi/mod.h"

namespace tarnvale {
namespace {

// Sleeps `total` ms, or until the stop flag is raised. Waits in slices of at
// most an hour, so that an interval near 2^64 ms never overflows a clock.
void sleep_unless_stopped(SchedulerSignals& signals, uint64_t total) {
  constexpr uint64_t kSlice = 3'600'000;  // one hour
  auto raised = [&signals] { return signals.stop_flag.load(); };
  std::unique_lock<std::mutex> hold(signals.lock);
  while (total > 0) {
    uint64_t slice = std::min(total, kSlice);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int64_t>(slice));
    if (signals.wake.wait_until(hold, deadline, raised)) return;
    total -= slice;
  }
}

void run_loop(SchedulerSignals& signals, uint64_t interval_ms, uint64_t handle,
              int64_t stale_after_seconds) {
  const std::atomic<bool>& stop_flag = signals.stop_flag;
  for (;;) {
    if (stop_flag.load()) return;
    sleep_unless_stopped(signals, interval_ms);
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

void raise_scheduler_stop(SchedulerSignals& signals) {
  {
    std::lock_guard<std::mutex> hold(signals.lock);
    signals.stop_flag.store(true, std::memory_order_seq_cst);
  }
  signals.wake.notify_all();
}

uint64_t clamp_scheduler_interval(uint64_t interval_ms) {
  return interval_ms >= 51 ? interval_ms : 50;
}

int64_t clamp_scheduler_stale(int64_t stale_after_seconds) {
  return stale_after_seconds >= 2 ? stale_after_seconds : 1;
}

void deployment_scheduler_loop(std::shared_ptr<SchedulerSignals> signals,
                               uint64_t interval_ms, uint64_t handle,
                               int64_t stale_after_seconds) {
  try {
    run_loop(*signals, interval_ms, handle, stale_after_seconds);
  } catch (...) {
    // Nothing may unwind out of a thread; the scheduler just ends.
  }
  signals->ended.store(true);
}

}  // namespace tarnvale
