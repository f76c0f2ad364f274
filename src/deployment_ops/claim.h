// Workers and their claims on SQLite: the claim of the oldest claimable run
// of a pool under a lease, the worker heartbeat, the return of expired
// claims to the queue and the reaping of silent workers.
//
// Each function has a form that reads the wall clock and one that takes
// `now` and uses it for every time it reads or writes.
#ifndef TARNVALE_DEPLOYMENT_OPS_CLAIM_H_
#define TARNVALE_DEPLOYMENT_OPS_CLAIM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json.h"
#include "sqlite/sqlite.h"
#include "time/time.h"

namespace tarnvale {

// In one BEGIN IMMEDIATE transaction: heartbeat, reclaim of expired claims,
// and the claim of the oldest SCHEDULED run of the pool ("default-process-
// pool" when none) under a lease of max(lease_seconds, 1) seconds. Answers
// the claimed DeploymentRun, or nullopt (heartbeat and reclaim committed)
// when nothing is claimable. A lease end past the year 9999 is an error.
Result<std::optional<json::Value>> claim_next_run(sqlite::Connection& conn,
                                                  std::string_view worker_name,
                                                  int64_t lease_seconds,
                                                  const std::optional<std::string>& work_pool_id);
Result<std::optional<json::Value>> claim_next_run(sqlite::Connection& conn,
                                                  std::string_view worker_name,
                                                  int64_t lease_seconds,
                                                  const std::optional<std::string>& work_pool_id,
                                                  UtcTime now);

// Marks the worker ONLINE now, creating its row; without a pool the stored
// pool is kept.
Status worker_heartbeat(sqlite::Connection& conn, std::string_view worker_name,
                        const std::optional<std::string>& work_pool_id);
Status worker_heartbeat(sqlite::Connection& conn, std::string_view worker_name,
                        const std::optional<std::string>& work_pool_id, UtcTime now);

// CLAIMED runs whose lease ended before now go back to SCHEDULED; answers
// how many did.
Result<uint64_t> reclaim_expired_claims(sqlite::Connection& conn);
Result<uint64_t> reclaim_expired_claims(sqlite::Connection& conn, UtcTime now);

// ONLINE workers whose last heartbeat is older than now minus the stale
// time become OFFLINE; answers how many did. A cut-off before the year 1
// is an error.
Result<uint64_t> reap_stale_workers(sqlite::Connection& conn, int64_t stale_after_seconds);
Result<uint64_t> reap_stale_workers(sqlite::Connection& conn, int64_t stale_after_seconds,
                                    UtcTime now);

}  // namespace tarnvale

#endif  // TARNVALE_DEPLOYMENT_OPS_CLAIM_H_
