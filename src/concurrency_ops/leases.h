// Renewal, release and reclaim of leases. Ending a lease deletes its row and
// gives its occupy back to its limit, never lowering active_slots below 0.
#ifndef TARNVALE_CONCURRENCY_OPS_LEASES_H_
#define TARNVALE_CONCURRENCY_OPS_LEASES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json.h"
#include "sqlite/sqlite.h"

namespace tarnvale {

struct LeaseRow {
  std::string id;
  std::string limit_id;
  int64_t occupy = 0;
};

// "gcl_renew": {"expires_at":T,"ok":true,"renewed":N}. Statement by
// statement, without a transaction.
Result<json::Value> renew_leases(sqlite::Connection& conn, const json::Value& payload);

// "gcl_release": {"ok":true,"released":N}, in one transaction.
Result<json::Value> release_leases(sqlite::Connection& conn, const json::Value& payload);

// "gcl_release_by_holders": {"ok":true,"released":N}, in one transaction.
Result<json::Value> release_leases_by_holders(sqlite::Connection& conn,
                                              const json::Value& payload);

// "gcl_reclaim_expired": the count of leases ended. `now_text` is the
// payload's "now" when it is a string, else null (the wall clock).
Result<uint64_t> reclaim_expired_for_request(sqlite::Connection& conn,
                                             const std::string* now_text);

// Ends every lease expired at `now_text` inside the caller's transaction.
Result<uint64_t> reclaim_expired_in_tx(sqlite::Connection& conn, std::string_view now_text);

}  // namespace tarnvale

#endif  // TARNVALE_CONCURRENCY_OPS_LEASES_H_
