// The schedule tick: every enabled, unpaused deployment whose next run time
// has come gets one run and a next run time counted from the moment it is
// handled, each deployment in a transaction of its own.
#ifndef TARNVALE_DEPLOYMENT_OPS_TICK_H_
#define TARNVALE_DEPLOYMENT_OPS_TICK_H_

#include <cstdint>

#include "common/result.h"
#include "sqlite/sqlite.h"
#include "time/time.h"

namespace tarnvale {

// Runs the interval, cron and rule passes and answers how many runs were
// created and committed. The first error ends the tick (rows committed
// before it stay). A row that another connection changed since it was
// collected (ticked, paused, switched off or deleted) is skipped and not
// counted, so engines ticking one file make one run per due time. The
// first form reads the wall clock wherever a time is needed, the second
// uses `now` for all of them.
Result<uint64_t> tick_deployment_schedules(sqlite::Connection& conn);
Result<uint64_t> tick_deployment_schedules(sqlite::Connection& conn, UtcTime now);

}  // namespace tarnvale

#endif  // TARNVALE_DEPLOYMENT_OPS_TICK_H_
