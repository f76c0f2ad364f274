// A thin layer over the SQLite C API: RAII connection and statement, the
// library's open settings, strict column readers and the error texts that
// reach the host. Statements are prepared for one use and finalized after.
#ifndef TARNVALE_SQLITE_SQLITE_H_
#define TARNVALE_SQLITE_SQLITE_H_

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarnvale::sqlite {

class Statement;

// A copy of one stored value, whatever its storage class, that outlives the
// statement it was read from. Bound back as a parameter it compares equal
// to the column it came from.
class StoredValue {
 public:
  StoredValue() = default;

 private:
  friend class Statement;
  struct Free {
    void operator()(sqlite3_value* v) const { sqlite3_value_free(v); }
  };
  explicit StoredValue(sqlite3_value* v) : value_(v) {}
  std::unique_ptr<sqlite3_value, Free> value_;
};

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens with SQLITE_OPEN_READWRITE | CREATE | URI | NOMUTEX (0x8046),
  // extended result codes, busy timeout 5000 ms and foreign keys enforced.
  // Errors: "nul byte found in provided data at position: <n>",
  // "SQLite was compiled or configured for single-threaded use only",
  // "<message>: <path>" for SQLITE_CANTOPEN, else SQLite's message.
  static Result<Connection> open(std::string_view path);

  // Compiles one statement. A compile error with a known position reads
  // "<message> in <sql> at offset <n>".
  Result<Statement> prepare(std::string_view sql);

  // Runs one or more statements without parameters (DDL, BEGIN, COMMIT),
  // each to completion, rows dropped. A compile error reads as in
  // prepare(), quoting the batch from the failing statement on.
  Status exec(std::string_view sql);

  // Rows changed by the last statement.
  int64_t changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;
  std::string errmsg() const;
  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based. Text is bound with its explicit length, so a
  // U+0000 inside survives. Text and blobs are copied at bind time
  // (SQLITE_TRANSIENT): the caller's buffer may go at once. A statement
  // that compiled to nothing has no parameters to bind.
  Status bind_null(int index);
  Status bind_int(int index, int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_opt_text(int index, const std::optional<std::string>& value);
  Status bind_blob(int index, std::string_view value);
  Status bind_value(int index, const StoredValue& value);

  // true: a row is ready; false: done (at once for an empty statement).
  Result<bool> step();
  // Steps to completion, ignoring rows.
  Status run();

  int column_count() const;
  std::string column_name(int index) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int index) const;

  // Strict readers. A wrong storage class fails with
  // "Invalid column type <Null|Integer|Real|Text|Blob> at index: <i>, name: <c>",
  // invalid UTF-8 with "Conversion error from type Text at index: <i>, <reason>".
  Result<std::string> column_text(int index) const;
  Result<std::optional<std::string>> column_opt_text(int index) const;
  Result<int64_t> column_int(int index) const;
  Result<std::optional<int64_t>> column_opt_int(int index) const;
  Result<double> column_double(int index) const;  // REAL only
  // Any storage class, NULL included.
  Result<StoredValue> column_value(int index) const;

  // The column-type error text for this column and the found class.
  std::string column_type_error(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, const char* tail)
      : stmt_(stmt), db_(db), tail_(tail) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  // End of the compiled statement in the prepared text; exec() walks a
  // batch with it. Valid only while that text is.
  const char* tail_ = nullptr;
};

// "Null", "Integer", "Real", "Text" or "Blob".
const char* storage_class_name(int sqlite_type);

// The error text of a statement that must return one row and returns none.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

// Steps to the first row; no row fails with kNoRowsText.
Status require_row(Statement& stmt);

// Prepares, runs to completion and finalizes a statement with no parameters.
Status execute(Connection& conn, std::string_view sql);

// "BEGIN IMMEDIATE": the write lock is taken at the start, waiting up to
// the busy timeout. A deferred transaction that reads first and writes
// later cannot wait: once another connection has committed since its read,
// SQLite refuses the upgrade with SQLITE_BUSY_SNAPSHOT at once, without
// calling the busy handler. Every transaction that may write begins so.
Status begin_immediate(Connection& conn);
Status commit(Connection& conn);
void rollback_if_active(Connection& conn);

// Runs `body` in an immediate transaction; commits on success. After any
// failure, the transaction is rolled back whenever the connection is still
// in one (a failed COMMIT included), and the first error is returned.
template <class F>
auto with_transaction(Connection& conn, F&& body) -> decltype(body()) {
  if (auto st = begin_immediate(conn); !st) return std::unexpected(st.error());
  auto result = body();
  if (!result) {
    rollback_if_active(conn);
    return result;
  }
  if (auto st = commit(conn); !st) {
    rollback_if_active(conn);
    return std::unexpected(st.error());
  }
  return result;
}

}  // namespace tarnvale::sqlite

#endif  // TARNVALE_SQLITE_SQLITE_H_
