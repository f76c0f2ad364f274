// Named concurrency limits and their expiring leases of slots. All state
// lives in two SQLite tables that this module creates on first use; every
// engine bound to the same file sees the same limits.
//
// This header holds what every operation shares: the schema, the payload
// reading rules and small statement helpers. The operations themselves are
// in limits.h, acquire.h and leases.h.
#ifndef TARNVALE_CONCURRENCY_OPS_MOD_H_
#define TARNVALE_CONCURRENCY_OPS_MOD_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "json/json.h"
#include "sqlite/sqlite.h"
#include "time/time.h"

namespace tarnvale {

// Creates concurrency_limits, concurrency_leases and their four indexes when
// missing. Idempotent; runs outside any transaction.
Status ensure_concurrency_schema(sqlite::Connection& conn);

// Ends every lease whose expiry is at or before `now`, in one transaction,
// and returns how many were ended. Creates the tables first.
Result<uint64_t> reclaim_expired_leases(sqlite::Connection& conn, UtcTime now);

// ---- Payload reading rules -------------------------------------------------
// A payload that is not an object has no keys, and a value of another JSON
// type than the one read counts as absent (null included).

const std::string* string_key(const json::Value& payload, std::string_view key);
std::optional<bool> bool_key(const json::Value& payload, std::string_view key);
// Any JSON number, taken as a double.
std::optional<double> number_key(const json::Value& payload, std::string_view key);

// The string elements of an array, in order, empty ones and repeats kept.
std::vector<std::string> string_list(const json::Array& items);
// The same without empty strings.
std::vector<std::string> non_empty_string_list(const json::Array& items);

// "now" as a UTC time: the wall clock when no text is given, otherwise the
// text read as RFC 3339. Fails with "invalid now: <reader's message>".
Result<UtcTime> parse_now(const std::string* text);

// now + millis as timestamp text. `millis` is the lease time before it is
// made whole: it must be finite, fit a signed 64-bit count, and the sum must
// stay inside the years 0001..9999. Otherwise fails with
// "lease expiry out of range".
Result<std::string> lease_expiry_text(UtcTime now, double millis);

// ---- Statement helpers -----------------------------------------------------

// A value bound to a numbered parameter; monostate binds NULL.
using SqlArg = std::variant<std::monostate, int64_t, double, std::string_view>;
SqlArg opt_text_arg(const std::optional<std::string>& text);

// Prepares `sql` and binds args to ?1..?N.
Result<sqlite::Statement> prepare_bound(sqlite::Connection& conn, std::string_view sql,
                                        std::initializer_list<SqlArg> args);
// Prepares, binds, runs to completion and returns the changed-row count.
Result<int64_t> run_bound(sqlite::Connection& conn, std::string_view sql,
                          std::initializer_list<SqlArg> args);

}  // namespace tarnvale

#endif  // TARNVALE_CONCURRENCY_OPS_MOD_H_
