/*
 * Implements the test helpers directly on the SQLite C API: RawDb holds one connection per helper
 * call, exec_on runs SQL text on it and turns the outcome into a gtest AssertionResult, and
 * schema_then loads the schema file and then runs optional extra SQL to build each variant.
 * TempDir makes and removes a private folder for database files. query_strings reads rows back as
 * optional text, while pg_test_url and require_pg read PostgreSQL server URLs from the environment
 * to decide whether a test runs, fails or is skipped.
 */
#include "support/fixture.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tarnvale_test {

namespace {

// A raw connection, closed at scope end. Same busy timeout as the
// library's, so helper writes wait for the library's locks.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    // Creation and URI names are allowed; the busy timeout is set only when the open succeeded.
    rc_ = sqlite3_open_v2(path.c_str(), &db_,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                              SQLITE_OPEN_URI,
                          nullptr);
    if (rc_ == SQLITE_OK) sqlite3_busy_timeout(db_, 5000);
  }
  // Closes whatever handle open produced, including one left by a failed open.
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3* get() const { return db_; }
  std::string error() const {
    // Uses the connection's message when a handle exists, otherwise the generic text for the
    // open's result code.
    return db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc_);
  }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_OK;
};

::testing::AssertionResult exec_on(RawDb& db, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return ::testing::AssertionSuccess();
  // err is allocated by SQLite, so it is copied before being freed; when SQLite gave no message,
  // the result code's generic text is used.
  std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return ::testing::AssertionFailure() << msg << " (running: " << sql << ")";
}

std::string read_schema() {
  // Reads the whole file named by the TARNVALE_SCHEMA_SQL macro; an unreadable file yields an
  // empty string, which schema_then treats as failure.
  std::ifstream in(TARNVALE_SCHEMA_SQL, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

::testing::AssertionResult schema_then(const std::string& db_path,
                                       const std::string& extra) {
  std::string schema = read_schema();
  if (schema.empty()) {
    return ::testing::AssertionFailure()
           << "cannot read " << TARNVALE_SCHEMA_SQL;
  }
  RawDb db(db_path);
  if (!db.ok()) {
    return ::testing::AssertionFailure() << db.error() << ": " << db_path;
  }
  if (auto r = exec_on(db, schema); !r) return r;
  // The extra SQL runs on the same connection, after the whole schema.
  if (!extra.empty()) return exec_on(db, extra);
  return ::testing::AssertionSuccess();
}

// Doubles each double quote and wraps the name, so a"b becomes "a""b" and DROP TABLE reads it as
// one identifier.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place; on failure path_ stays empty, which the
  // destructor takes as nothing to remove.
  char templ[] = "/tmp/tarnvale-test-XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = templ;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

::testing::AssertionResult create_host_schema(const std::string& db_path) {
  return schema_then(db_path, "");
}

::testing::AssertionResult create_host_schema_without_contribute(
    const std::string& db_path) {
  return schema_then(
      db_path, "ALTER TABLE task_runs DROP COLUMN contribute_to_flow_state;");
}

::testing::AssertionResult create_host_schema_without_table(
    const std::string& db_path, std::string_view table) {
  return schema_then(db_path, "DROP TABLE " + quote_ident(table) + ";");
}

::testing::AssertionResult exec_sql(const std::string& db_path,
                                    std::string_view sql) {
  RawDb db(db_path);
  if (!db.ok()) {
    return ::testing::AssertionFailure() << db.error() << ": " << db_path;
  }
  return exec_on(db, std::string(sql));
}

std::vector<Row> query_strings(const std::string& db_path,
                               std::string_view sql) {
  RawDb db(db_path);
  if (!db.ok()) {
    ADD_FAILURE() << db.error() << ": " << db_path;
    return {};
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()),
                         &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << db.error() << " (preparing: " << sql << ")";
    return {};
  }
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Row row;
    int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
      // NULL is tested by type first because the text of a NULL is a null pointer, which would be
      // indistinguishable from empty text.
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.emplace_back(std::nullopt);
        continue;
      }
      const unsigned char* p = sqlite3_column_text(stmt, i);
      // The byte count is read after the text call so it measures the text form, and building the
      // string from it keeps embedded NULs.
      int len = sqlite3_column_bytes(stmt, i);
      row.emplace_back(p == nullptr ? std::string()
                                    : std::string(reinterpret_cast<const char*>(p),
                                                  static_cast<size_t>(len)));
    }
    rows.push_back(std::move(row));
  }
  // Any end other than SQLITE_DONE discards the rows read so far, so callers get either every row
  // or none.
  if (rc != SQLITE_DONE) {
    ADD_FAILURE() << db.error() << " (running: " << sql << ")";
    rows.clear();
  }
  sqlite3_finalize(stmt);
  return rows;
}

std::string pg_test_url(std::string_view role) {
  const char* all = std::getenv("TARNVALE_TEST_PG_URLS");
  if (all == nullptr) return {};
  std::istringstream lines(all);
  std::string line;
  while (std::getline(lines, line)) {
    // Strips the carriage return of CRLF-ended lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The whole key before '=' must equal role, so a prefix of a role does not match.
    if (std::string_view(line).substr(0, eq) == role) {
      return line.substr(eq + 1);
    }
  }
  return {};
}

bool require_pg(std::string_view role) {
  // With no role, only the variable's presence counts, not its content.
  bool present = role.empty() ? std::getenv("TARNVALE_TEST_PG_URLS") != nullptr
                              : !pg_test_url(role).empty();
  if (present) return true;
  const char* ci = std::getenv("CI");
  std::string what = role.empty()
                         ? std::string("TARNVALE_TEST_PG_URLS is not set")
                         : "TARNVALE_TEST_PG_URLS names no " +
                               std::string(role) + " server";
  // The gtest macros return from the function they stand in; the lambdas
  // keep that return away from this one's bool. A fatal failure or a skip
  // recorded in SetUp() stops the test body all the same.
  if (ci != nullptr && std::strcmp(ci, "true") == 0) {
    // Only the exact value CI=true turns a missing server into a failure; any other value, or no
    // CI at all, skips.
    [&] { GTEST_FAIL() << what << " (required under CI=true)"; }();
  } else {
    [&] { GTEST_SKIP() << what; }();
  }
  return false;
}

}  // namespace tarnvale_test
