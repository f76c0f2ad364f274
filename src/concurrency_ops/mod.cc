/*
 * Holds the pieces every concurrency operation shares: the schema text run by
 * ensure_concurrency_schema, readers that pull typed keys out of a JSON payload, time parsing and
 * lease expiry arithmetic, and helpers that prepare a statement and bind SqlArg values in order.
 * Operations call ensure_concurrency_schema before their first statement, then use prepare_bound
 * for reads and run_bound for writes.
 */
#include "concurrency_ops/mod.h"

#include <cmath>

namespace tarnvale {

namespace {

// concurrency_leases.limit_id has no foreign key, so removing a limit's leases is left to code.
// Timestamps are TEXT, so ordering by expires_at relies on the stored text sorting as time.
constexpr std::string_view kSchemaSql =
    "CREATE TABLE IF NOT EXISTS concurrency_limits ("
    "id TEXT PRIMARY KEY NOT NULL, "
    "name TEXT NOT NULL UNIQUE, "
    "limit_slots INTEGER NOT NULL, "
    "active_slots INTEGER NOT NULL DEFAULT 0, "
    "slot_decay_per_second REAL, "
    "active INTEGER NOT NULL DEFAULT 1, "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS concurrency_leases ("
    "id TEXT PRIMARY KEY NOT NULL, "
    "limit_id TEXT NOT NULL, "
    "occupy INTEGER NOT NULL, "
    "holder_type TEXT, "
    "holder_id TEXT, "
    "acquired_at TEXT NOT NULL, "
    "expires_at TEXT NOT NULL, "
    "mode TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_concurrency_limits_name ON concurrency_limits(name);"
    "CREATE INDEX IF NOT EXISTS idx_concurrency_leases_expires ON concurrency_leases(expires_at);"
    "CREATE INDEX IF NOT EXISTS idx_concurrency_leases_limit ON concurrency_leases(limit_id);"
    "CREATE INDEX IF NOT EXISTS idx_concurrency_leases_holder ON concurrency_leases(holder_id);";

// 2^63 is exactly representable; every double below it and at or above
// -2^63 converts to int64_t without overflow.
constexpr double kTwoPow63 = 9223372036854775808.0;

// Dispatches on the variant's active member; anything not NULL, integer or double is the
// string_view alternative, bound as text.
Status bind_arg(sqlite::Statement& stmt, int index, const SqlArg& arg) {
  if (std::holds_alternative<std::monostate>(arg)) return stmt.bind_null(index);
  if (auto* i = std::get_if<int64_t>(&arg)) return stmt.bind_int(index, *i);
  if (auto* d = std::get_if<double>(&arg)) return stmt.bind_double(index, *d);
  return stmt.bind_text(index, std::get<std::string_view>(arg));
}

}  // namespace

Status ensure_concurrency_schema(sqlite::Connection& conn) {
  return conn.exec(kSchemaSql);
}

const std::string* string_key(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.find(key);
  return v ? v->as_string() : nullptr;
}

std::optional<bool> bool_key(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.find(key);
  if (!v || !v->as_bool()) return std::nullopt;
  return *v->as_bool();
}

// Unsigned is tried before signed, then double; an integer past 2^53 loses precision in the
// conversion.
std::optional<double> number_key(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.find(key);
  if (!v) return std::nullopt;
  if (auto* u = v->as_u64()) return static_cast<double>(*u);
  if (auto* i = v->as_i64()) return static_cast<double>(*i);
  if (auto* d = v->as_double()) return *d;
  return std::nullopt;
}

std::vector<std::string> string_list(const json::Array& items) {
  std::vector<std::string> out;
  for (const json::Value& item : items) {
    if (auto* s = item.as_string()) out.push_back(*s);
  }
  return out;
}

std::vector<std::string> non_empty_string_list(const json::Array& items) {
  std::vector<std::string> out;
  for (const json::Value& item : items) {
    if (auto* s = item.as_string(); s && !s->empty()) out.push_back(*s);
  }
  return out;
}

Result<UtcTime> parse_now(const std::string* text) {
  // Without text, the wall clock is used and no range check applies.
  if (!text) return utc_now();
  auto parsed = parse_rfc3339(*text);
  if (!parsed) return Err("invalid now: " + parsed.error());
  // An offset can carry a time past either end of the four-digit years,
  // where the stored text would no longer sort as time.
  if (parsed->secs < kMinUtcSecs || parsed->secs > kMaxUtcSecs) {
    return Err("invalid now: input is out of range");
  }
  return *parsed;
}

Result<std::string> lease_expiry_text(UtcTime now, double millis) {
  // The bounds are checked on the double before the cast, since converting a NaN or out-of-range
  // double to int64_t is undefined. The cast truncates toward zero: 1500.9 ms becomes 1500.
  if (!std::isfinite(millis) || millis < -kTwoPow63 || millis >= kTwoPow63) {
    return Err("lease expiry out of range");
  }
  std::optional<UtcTime> end = add_millis(now, static_cast<int64_t>(millis));
  if (!end) return Err("lease expiry out of range");
  return format_timestamp(*end);
}

SqlArg opt_text_arg(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return std::string_view(*text);
}

Result<sqlite::Statement> prepare_bound(sqlite::Connection& conn, std::string_view sql,
                                        std::initializer_list<SqlArg> args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return Err(stmt.error());
  // SQLite numbers parameters from 1, so the first arg binds ?1; a bind failure discards the
  // statement.
  int index = 1;
  for (const SqlArg& arg : args) {
    if (auto st = bind_arg(*stmt, index++, arg); !st) return Err(st.error());
  }
  return stmt;
}

Result<int64_t> run_bound(sqlite::Connection& conn, std::string_view sql,
                          std::initializer_list<SqlArg> args) {
  auto stmt = prepare_bound(conn, sql, args);
  if (!stmt) return Err(stmt.error());
  if (auto st = stmt->run(); !st) return Err(st.error());
  // changes() reports the rows touched by the last completed statement on this connection, which
  // is the one just run.
  return conn.changes();
}

}  // namespace tarnvale
