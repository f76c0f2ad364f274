// Lease acquisition: in one transaction, reclaim expired leases, look the
// named limits up, decide, and either grant one lease per applicable limit
// and commit, or answer why not and roll everything back.
#ifndef TARNVALE_CONCURRENCY_OPS_ACQUIRE_H_
#define TARNVALE_CONCURRENCY_OPS_ACQUIRE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "json/json.h"
#include "sqlite/sqlite.h"
#include "time/time.h"

namespace tarnvale {

enum class AcquireMode { kConcurrency, kRateLimit };

// "concurrency" or "rate_limit".
const char* acquire_mode_text(AcquireMode mode);

struct AcquireRequest {
  std::vector<std::string> names;  // ascending byte order, each once
  AcquireMode mode = AcquireMode::kConcurrency;
  int64_t occupy = 1;              // >= 1
  double lease_duration = 300.0;   // seconds, >= 1.0
  std::optional<std::string> holder_type;
  std::optional<std::string> holder_id;
  UtcTime now;
  bool strict = false;
};

// A concurrency_limits row as the grant reads it.
struct ConcurrencyLimit {
  std::string id;
  std::string name;
  int64_t limit_slots = 0;
  int64_t active_slots = 0;
  std::optional<double> slot_decay_per_second;
  bool active = true;
};

// The whole "gcl_acquire" operation; its value is the reply.
Result<json::Value> acquire_leases(sqlite::Connection& conn, const json::Value& payload);

// Reads the request keys in order; the first failing rule gives its text.
Result<AcquireRequest> read_acquire_request(const json::Value& payload);

Result<std::optional<ConcurrencyLimit>> find_acquire_limit(sqlite::Connection& conn,
                                                           std::string_view name);

// Either the limits that apply, or the reply that ends the request.
using KeptOrReply = std::variant<std::vector<ConcurrencyLimit>, json::Value>;

// `found` is in name order. A strict request ends at the first name without
// a limit ("missing") or with an inactive one ("inactive"); otherwise those
// are skipped.
KeptOrReply resolve_limits(
    std::vector<std::pair<std::string, std::optional<ConcurrencyLimit>>> found,
    bool strict);

// Empty when every kept limit has room; otherwise the "decay_required",
// "denied" or "would_block" reply.
std::optional<json::Value> check_capacity(const std::vector<ConcurrencyLimit>& kept,
                                          int64_t occupy, AcquireMode mode);

struct Grant {
  json::Array lease_ids;
  json::Array leases;
};

// Inserts one lease per kept limit and raises its active_slots, inside the
// caller's transaction.
Result<Grant> grant_leases(sqlite::Connection& conn, const AcquireRequest& request,
                           const std::vector<ConcurrencyLimit>& kept,
                           std::string_view now_text);

}  // namespace tarnvale

#endif  // TARNVALE_CONCURRENCY_OPS_ACQUIRE_H_
