// The gate-task tick: every gate task run that is PENDING in task_runs and
// whose gate_open_at has come is driven through RUNNING to COMPLETED, in the
// engine's memory and in the database, as if the host had sent both
// transitions. The engine's memory decides: a gate it does not hold as
// PENDING is left alone.
#ifndef TARNVALE_GATE_OPS_GATE_OPS_H_
#define TARNVALE_GATE_OPS_GATE_OPS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/run_engine.h"
#include "sqlite/sqlite.h"
#include "time/time.h"

namespace tarnvale {

// Opens the gates due at the wall clock's now. The result is the number of
// gates opened ("promoted" of "task_tick_gate_tasks", "gates_promoted" of
// "deployment_maintenance"), or the first failure's text; gates opened
// before a failure stay opened.
Result<uint64_t> tick_gate_tasks(sqlite::Connection& conn, RunEngine& engine);
// The same at a given instant.
Result<uint64_t> tick_gate_tasks(sqlite::Connection& conn, RunEngine& engine,
                                 UtcTime now);

// Ids of the rows that are due gates at the timestamp text now, in the order
// SQLite returns them.
Result<std::vector<std::string>> due_gate_task_ids(sqlite::Connection& conn,
                                                   std::string_view now);

}  // namespace tarnvale

#endif  // TARNVALE_GATE_OPS_GATE_OPS_H_
