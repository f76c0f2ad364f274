// One maintenance cycle: expired claims back to the queue, due schedules
// ticked, silent workers marked OFFLINE.
#ifndef TARNVALE_DEPLOYMENT_OPS_MAINTENANCE_H_
#define TARNVALE_DEPLOYMENT_OPS_MAINTENANCE_H_

#include <cstdint>

#include "common/result.h"
#include "json/json.h"
#include "sqlite/sqlite.h"

namespace tarnvale {

// {"reaped":n,"reclaimed":n,"triggered":n}, or the first failing step's
// text unchanged. No transaction encloses the cycle: what earlier steps
// committed stays.
Result<json::Value> run_deployment_maintenance(sqlite::Connection& conn,
                                               int64_t stale_after_seconds);

}  // namespace tarnvale

#endif  // TARNVALE_DEPLOYMENT_OPS_MAINTENANCE_H_
