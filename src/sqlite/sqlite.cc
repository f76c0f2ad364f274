// The SQLite layer. Every failure becomes the text the host sees; nothing
// here throws.
#include "sqlite/sqlite.h"

#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "utf8/utf8.h"

namespace tarnvale::sqlite {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                           SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSingleThreadText =
    "SQLite was compiled or configured for single-threaded use only";

std::string db_message(sqlite3* db, int rc) {
  if (db == nullptr) return sqlite3_errstr(rc);
  return sqlite3_errmsg(db);
}

// Connections are opened without a mutex of their own, which is sound only
// while SQLite's core mutexes are on. In single-thread mode SQLite hands
// out its no-op mutex, whose address is always 8.
Status check_threading() {
  if (sqlite3_threadsafe() == 0) return Err(kSingleThreadText);
  sqlite3_mutex* m = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
  bool single = reinterpret_cast<uintptr_t>(m) == 8;
  sqlite3_mutex_free(m);
  if (single) return Err(kSingleThreadText);
  return {};
}

}  // namespace

const char* storage_class_name(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// ---- Connection ----

Connection::~Connection() {
  // close_v2 defers the close until statements still alive are finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Result<Connection> Connection::open(std::string_view path) {
  if (size_t nul = path.find('\0'); nul != std::string_view::npos) {
    return Err("nul byte found in provided data at position: " +
               std::to_string(nul));
  }
  if (auto st = check_threading(); !st) return std::unexpected(st.error());

  std::string cpath(path);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(cpath.c_str(), &raw, kOpenFlags, nullptr);
  // Owning the handle at once closes it on every failure path below.
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    std::string msg = db_message(raw, rc);
    if ((rc & 0xff) == SQLITE_CANTOPEN) return Err(msg + ": " + cpath);
    return Err(std::move(msg));
  }
  sqlite3_extended_result_codes(raw, 1);
  rc = sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return Err(db_message(raw, rc));
  int fk_on = 0;
  rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk_on);
  if (rc != SQLITE_OK) return Err(db_message(raw, rc));
  return conn;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return Err(sqlite3_errstr(SQLITE_MISUSE));
  if (sql.size() > static_cast<size_t>(INT_MAX)) {
    return Err(sqlite3_errstr(SQLITE_TOOBIG));
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              0, &stmt, &tail);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db_);
    int offset = sqlite3_error_offset(db_);
    sqlite3_finalize(stmt);
    if ((rc & 0xff) == SQLITE_ERROR && offset >= 0) {
      msg += " in ";
      msg.append(sql);
      msg += " at offset " + std::to_string(offset);
    }
    return Err(std::move(msg));
  }
  // Text holding only comments or white space compiles to no statement;
  // the empty Statement then runs as a no-op.
  return Statement(stmt, db_, tail);
}

Status Connection::exec(std::string_view sql) {
  // Statement by statement through prepare(), so that a compile error in a
  // batch reads the same as anywhere else. Each runs to completion; rows
  // (PRAGMA journal_mode answers one) are dropped.
  while (true) {
    size_t start = sql.find_first_not_of(" \t\n\r\f\v;");
    if (start == std::string_view::npos) return {};
    sql.remove_prefix(start);
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    size_t used = sql.size();
    if (const char* tail = stmt->tail_; tail != nullptr) {
      used = static_cast<size_t>(tail - sql.data());
    }
    if (auto st = stmt->run(); !st) return st;
    if (used == 0 || used >= sql.size()) return {};
    sql.remove_prefix(used);
  }
}

int64_t Connection::changes() const {
  return db_ == nullptr ? 0 : sqlite3_changes64(db_);
}

bool Connection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

std::string Connection::errmsg() const {
  return db_ == nullptr ? std::string() : std::string(sqlite3_errmsg(db_));
}

// ---- Statement ----

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      tail_(std::exchange(other.tail_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    tail_ = std::exchange(other.tail_, nullptr);
  }
  return *this;
}

namespace {

Status bind_result(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return Err(db_message(db, rc));
}

}  // namespace

// A statement that compiled to nothing has no parameters, so every index
// is out of range.
#define TARNVALE_BIND_GUARD()                                   \
  do {                                                          \
    if (stmt_ == nullptr) return Err(sqlite3_errstr(SQLITE_RANGE)); \
  } while (0)

Status Statement::bind_null(int index) {
  TARNVALE_BIND_GUARD();
  return bind_result(db_, sqlite3_bind_null(stmt_, index));
}

Status Statement::bind_int(int index, int64_t value) {
  TARNVALE_BIND_GUARD();
  return bind_result(db_, sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
  TARNVALE_BIND_GUARD();
  return bind_result(db_, sqlite3_bind_double(stmt_, index, value));
}

// Text and blobs are copied (SQLITE_TRANSIENT): the caller's buffer need
// not outlive the call.
Status Statement::bind_text(int index, std::string_view value) {
  TARNVALE_BIND_GUARD();
  return bind_result(
      db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_opt_text(int index,
                                const std::optional<std::string>& value) {
  if (!value) return bind_null(index);
  return bind_text(index, *value);
}

Status Statement::bind_blob(int index, std::string_view value) {
  TARNVALE_BIND_GUARD();
  return bind_result(db_, sqlite3_bind_blob64(stmt_, index, value.data(),
                                              value.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_value(int index, const StoredValue& value) {
  TARNVALE_BIND_GUARD();
  if (!value.value_) return bind_result(db_, sqlite3_bind_null(stmt_, index));
  return bind_result(db_, sqlite3_bind_value(stmt_, index, value.value_.get()));
}

#undef TARNVALE_BIND_GUARD

Result<bool> Statement::step() {
  if (stmt_ == nullptr) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(db_message(db_, rc));
}

Status Statement::run() {
  while (true) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

int Statement::column_count() const {
  return stmt_ == nullptr ? 0 : sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int index) const {
  if (stmt_ == nullptr) return {};
  const char* name = sqlite3_column_name(stmt_, index);
  return name == nullptr ? std::string() : std::string(name);
}

int Statement::column_type(int index) const {
  if (stmt_ == nullptr) return SQLITE_NULL;
  return sqlite3_column_type(stmt_, index);
}

std::string Statement::column_type_error(int index) const {
  return std::string("Invalid column type ") +
         storage_class_name(column_type(index)) +
         " at index: " + std::to_string(index) +
         ", name: " + column_name(index);
}

namespace {

Status check_index(const Statement& stmt, int index) {
  if (index < 0 || index >= stmt.column_count()) {
    return Err("Invalid column index: " + std::to_string(index));
  }
  return {};
}

}  // namespace

Result<std::string> Statement::column_text(int index) const {
  if (auto st = check_index(*this, index); !st) {
    return std::unexpected(st.error());
  }
  if (column_type(index) != SQLITE_TEXT) return Err(column_type_error(index));
  // Pointer first, then the byte count of that same text form.
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr) {
    if (n == 0 && sqlite3_errcode(db_) != SQLITE_NOMEM) return std::string();
    return Err(sqlite3_errstr(SQLITE_NOMEM));
  }
  std::string_view bytes(reinterpret_cast<const char*>(p),
                         static_cast<size_t>(n));
  if (auto st = utf8::validate(bytes); !st) {
    return Err("Conversion error from type Text at index: " +
               std::to_string(index) + ", " + st.error());
  }
  return std::string(bytes);
}

Result<std::optional<std::string>> Statement::column_opt_text(int index) const {
  if (auto st = check_index(*this, index); !st) {
    return std::unexpected(st.error());
  }
  if (column_type(index) == SQLITE_NULL) return std::nullopt;
  auto text = column_text(index);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<int64_t> Statement::column_int(int index) const {
  if (auto st = check_index(*this, index); !st) {
    return std::unexpected(st.error());
  }
  if (column_type(index) != SQLITE_INTEGER) {
    return Err(column_type_error(index));
  }
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<int64_t>> Statement::column_opt_int(int index) const {
  if (auto st = check_index(*this, index); !st) {
    return std::unexpected(st.error());
  }
  if (column_type(index) == SQLITE_NULL) return std::nullopt;
  auto value = column_int(index);
  if (!value) return std::unexpected(value.error());
  return std::optional<int64_t>(*value);
}

Result<double> Statement::column_double(int index) const {
  if (auto st = check_index(*this, index); !st) {
    return std::unexpected(st.error());
  }
  if (column_type(index) != SQLITE_FLOAT) return Err(column_type_error(index));
  return sqlite3_column_double(stmt_, index);
}

Result<StoredValue> Statement::column_value(int index) const {
  if (auto st = check_index(*this, index); !st) {
    return std::unexpected(st.error());
  }
  sqlite3_value* copy = sqlite3_value_dup(sqlite3_column_value(stmt_, index));
  if (copy == nullptr) return Err(sqlite3_errstr(SQLITE_NOMEM));
  return StoredValue(copy);
}

// ---- free functions ----

Status require_row(Statement& stmt) {
  auto row = stmt.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return Err(std::string(kNoRowsText));
  return {};
}

Status execute(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->run();
}

Status begin_immediate(Connection& conn) { return execute(conn, "BEGIN IMMEDIATE"); }

Status commit(Connection& conn) { return execute(conn, "COMMIT"); }

void rollback_if_active(Connection& conn) {
  // A failed ROLLBACK has nothing left to undo for the caller; the first
  // error is the one worth reporting.
  if (conn.in_transaction()) (void)execute(conn, "ROLLBACK");
}

}  // namespace tarnvale::sqlite
