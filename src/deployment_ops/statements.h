// Statement helpers shared by the deployment modules: texts and optional
// texts bound to ?1..?N in order.
#ifndef TARNVALE_DEPLOYMENT_OPS_STATEMENTS_H_
#define TARNVALE_DEPLOYMENT_OPS_STATEMENTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sqlite/sqlite.h"

namespace tarnvale::deployment_sql {

inline Status bind_one(sqlite::Statement& stmt, int index, std::string_view text) {
  return stmt.bind_text(index, text);
}
inline Status bind_one(sqlite::Statement& stmt, int index,
                       const std::optional<std::string>& text) {
  return stmt.bind_opt_text(index, text);
}

// Prepares `sql` and binds the arguments to ?1..?N in order.
template <class... Args>
Result<sqlite::Statement> prepare_bound(sqlite::Connection& conn, std::string_view sql,
                                        const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return Err(stmt.error());
  int index = 0;
  Status bound;
  ((bound = bound ? bind_one(*stmt, ++index, args) : bound), ...);
  if (!bound) return Err(bound.error());
  return stmt;
}

template <class... Args>
Status run_bound(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = prepare_bound(conn, sql, args...);
  if (!stmt) return Err(stmt.error());
  return stmt->run();
}

// Runs a bound statement to completion and answers the changed rows.
template <class... Args>
Result<uint64_t> run_counted(sqlite::Connection& conn, std::string_view sql,
                             const Args&... args) {
  if (auto done = run_bound(conn, sql, args...); !done) return Err(done.error());
  const int64_t changed = conn.changes();
  return changed > 0 ? static_cast<uint64_t>(changed) : uint64_t{0};
}

// Column 0 of the first row as text, or none when there is no row.
template <class... Args>
Result<std::optional<std::string>> query_optional_text(sqlite::Connection& conn,
                                                      std::string_view sql,
                                                      const Args&... args) {
  auto stmt = prepare_bound(conn, sql, args...);
  if (!stmt) return Err(stmt.error());
  auto has_row = stmt->step();
  if (!has_row) return Err(has_row.error());
  if (!*has_row) return std::optional<std::string>();
  auto text = stmt->column_text(0);
  if (!text) return Err(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace tarnvale::deployment_sql

#endif  // TARNVALE_DEPLOYMENT_OPS_STATEMENTS_H_
