// Shared support for database tests: temporary folders, the host's schema
// and its variants, raw SQL helpers for assertions, and the PostgreSQL
// test servers. Talks to SQLite directly, never through the library, so
// the black-box tests can use it too.
#ifndef TARNVALE_TESTS_SUPPORT_FIXTURE_H_
#define TARNVALE_TESTS_SUPPORT_FIXTURE_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale_test {

// A fresh folder under /tmp, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Creates the run tables of the host's schema (schema.sql) in the database
// file at `db_path`, creating the file if needed.
::testing::AssertionResult create_host_schema(const std::string& db_path);

// The host's schema with task_runs lacking contribute_to_flow_state.
::testing::AssertionResult create_host_schema_without_contribute(
    const std::string& db_path);

// The host's schema with one table left out.
::testing::AssertionResult create_host_schema_without_table(
    const std::string& db_path, std::string_view table);

// Runs one or more statements on a connection of its own.
::testing::AssertionResult exec_sql(const std::string& db_path,
                                    std::string_view sql);

using Row = std::vector<std::optional<std::string>>;

// Every row of a query, each value as SQLite's text form (NULL as nullopt,
// embedded NULs kept). A failure is recorded as a test failure and gives no
// rows.
std::vector<Row> query_strings(const std::string& db_path,
                               std::string_view sql);

// The URL of the PostgreSQL test server for a role ("scram", "md5",
// "password", "osuser"), read from TARNVALE_TEST_PG_URLS (lines of
// "<role>=<url>"); empty when not configured.
std::string pg_test_url(std::string_view role);

// True when TARNVALE_TEST_PG_URLS is set (and, when `role` is given, names
// that role). Otherwise the test fails under CI=true and is skipped
// elsewhere, and the caller must return: use it in SetUp(), or in a body
// through TARNVALE_REQUIRE_PG().
bool require_pg(std::string_view role = {});

#define TARNVALE_REQUIRE_PG(...)                          \
  do {                                                    \
    if (!::tarnvale_test::require_pg(__VA_ARGS__)) return; \
  } while (0)

}  // namespace tarnvale_test

#endif  // TARNVALE_TESTS_SUPPORT_FIXTURE_H_
