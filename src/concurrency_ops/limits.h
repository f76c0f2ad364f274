// Limit definitions: create or replace, read, list and delete named limits,
// and the JSON form of a concurrency_limits row (the limit object).
#ifndef TARNVALE_CONCURRENCY_OPS_LIMITS_H_
#define TARNVALE_CONCURRENCY_OPS_LIMITS_H_

#include <optional>
#include <string_view>

#include "common/result.h"
#include "json/json.h"
#include "sqlite/sqlite.h"

namespace tarnvale {

// Creates the limit named by the trimmed "name" or replaces its definition;
// returns the limit object as read back.
Result<json::Value> upsert_limit(sqlite::Connection& conn, const json::Value& payload);

// {"limit":L|null,"ok":true}
Result<json::Value> get_limit(sqlite::Connection& conn, std::string_view name);

// {"limits":[L,...],"ok":true}, ordered by name.
Result<json::Value> list_limits(sqlite::Connection& conn);

// {"deleted":true|false,"ok":true}. The limit and its leases go in one
// transaction, so no limit is left without its leases or the reverse.
Result<json::Value> delete_limit(sqlite::Connection& conn, std::string_view name);

// The row whose name equals `name` exactly, as a limit object; null when
// there is none.
Result<json::Value> find_limit_by_name(sqlite::Connection& conn, std::string_view name);

// Maps a row of (id, name, limit_slots, active_slots, slot_decay_per_second,
// active, created_at, updated_at) to the limit object.
Result<json::Value> limit_row_to_json(const sqlite::Statement& row);

}  // namespace tarnvale

#endif  // TARNVALE_CONCURRENCY_OPS_LIMITS_H_
