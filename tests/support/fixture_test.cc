// The shared fixture is what every database test stands on: check the
// schema it builds and the helpers that read it back.
#include "support/fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarnvale_test {
namespace {

// Lists a table's columns in cid order, which is their declared order; a NULL name shows as
// "<null>".
std::vector<std::string> column_names(const std::string& db,
                                      const std::string& table) {
  std::vector<std::string> names;
  for (const Row& row : query_strings(
           db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
    names.push_back(row.at(0).value_or("<null>"));
  }
  return names;
}

TEST(Fixture, TempDirIsRemovedWithItsContents) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    // exec_sql creates the database file inside the folder.
    ASSERT_TRUE(exec_sql(dir.file("x.sqlite"), "CREATE TABLE t(a)"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("x.sqlite")));
  }
  // Once the TempDir is gone, the folder no longer exists, file included.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Fixture, HostSchemaHasTheRunTables) {
  TempDir dir;
  std::string db = dir.file("db.sqlite");
  ASSERT_TRUE(create_host_schema(db));
  EXPECT_EQ(column_names(db, "task_runs"),
            (std::vector<std::string>{
                "seq", "id", "flow_run_id", "task_name", "planned_node_id",
                "state", "version", "created_at", "updated_at", "kind",
                "child_flow_run_id", "child_deployment_run_id", "gate_open_at",
                "contribute_to_flow_state"}));
  EXPECT_EQ(column_names(db, "dag_manifests"),
            (std::vector<std::string>{"flow_run_id", "manifest_json",
                                      "forecast_json", "warnings_json",
                                      "fallback_required", "source",
                                      "updated_at"}));

  // seq grows with insertion order, and the unique keys make a second
  // INSERT OR IGNORE a no-op.
  ASSERT_TRUE(exec_sql(db,
                       "INSERT OR IGNORE INTO logs(id) VALUES('a'),('b'),('a');"
                       "INSERT OR IGNORE INTO events(event_id) VALUES('e'),('e');"
                       "INSERT OR IGNORE INTO task_runs(id) VALUES('t');"
                       "INSERT OR REPLACE INTO dag_manifests(flow_run_id, source) "
                       "VALUES('f','one'),('f','two')"));
  // The duplicate 'a' is ignored and takes no number, so seq runs 1 and 2 for a and b.
  EXPECT_EQ(query_strings(db, "SELECT seq, id FROM logs ORDER BY seq"),
            (std::vector<Row>{{"1", "a"}, {"2", "b"}}));
  EXPECT_EQ(query_strings(db, "SELECT count(*) FROM events"),
            (std::vector<Row>{{"1"}}));
  // The row was inserted with only an id, so the 1 read back is the column's default.
  EXPECT_EQ(query_strings(db, "SELECT contribute_to_flow_state FROM task_runs"),
            (std::vector<Row>{{"1"}}));
  // INSERT OR REPLACE keeps the later of the two rows with the same key.
  EXPECT_EQ(query_strings(db, "SELECT source FROM dag_manifests"),
            (std::vector<Row>{{"two"}}));
}

TEST(Fixture, SchemaVariants) {
  TempDir dir;
  std::string no_col = dir.file("a.sqlite");
  ASSERT_TRUE(create_host_schema_without_contribute(no_col));
  auto cols = column_names(no_col, "task_runs");
  // The 14 columns listed above, minus the dropped last one, leave gate_open_at last.
  EXPECT_EQ(cols.size(), 13u);
  EXPECT_EQ(cols.back(), "gate_open_at");

  std::string no_table = dir.file("b.sqlite");
  ASSERT_TRUE(create_host_schema_without_table(no_table, "artifacts"));
  // SQLite's internal sqlite_sequence table is left out so the list holds only schema tables, and
  // artifacts must be missing from it.
  EXPECT_EQ(query_strings(no_table,
                          "SELECT name FROM sqlite_master WHERE type = 'table' "
                          "AND name <> 'sqlite_sequence' ORDER BY name"),
            (std::vector<Row>{{"dag_manifests"}, {"deployment_runs"}, {"deployments"},
                              {"events"}, {"flow_runs"}, {"logs"}, {"task_runs"},
                              {"work_pools"}, {"workers"}}));
}

TEST(Fixture, QueryStringsKeepsNullsAndEmbeddedNuls) {
  TempDir dir;
  // No table is needed: opening the fresh path creates an empty database, and the query uses only
  // literals.
  auto rows = query_strings(dir.file("db.sqlite"),
                            "SELECT NULL, CAST(x'610062' AS TEXT), 3");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::nullopt);
  EXPECT_EQ(rows[0][1], std::string("a\0b", 3));
  // An integer comes back in its text form.
  EXPECT_EQ(rows[0][2], "3");
}

TEST(Fixture, PgTestUrlReadsRoleLines) {
  // The current value is saved here and restored at the end, so other tests see the environment
  // unchanged.
  const char* saved = std::getenv("TARNVALE_TEST_PG_URLS");
  std::string keep = saved != nullptr ? saved : "";
  // The first line ends in CRLF to test stripping, and the line without '=' must be skipped.
  setenv("TARNVALE_TEST_PG_URLS",
         "scram=postgres://u:p@127.0.0.1:5432/db?x=1\r\n"
         "garbage\n"
         "md5=postgresql://m@localhost/db\n",
         1);
  EXPECT_EQ(pg_test_url("scram"), "postgres://u:p@127.0.0.1:5432/db?x=1");
  EXPECT_EQ(pg_test_url("md5"), "postgresql://m@localhost/db");
  EXPECT_EQ(pg_test_url("osuser"), "");
  EXPECT_EQ(pg_test_url("scra"), "");
  unsetenv("TARNVALE_TEST_PG_URLS");
  // With the variable unset, every role gives an empty string.
  EXPECT_EQ(pg_test_url("scram"), "");
  if (saved != nullptr) setenv("TARNVALE_TEST_PG_URLS", keep.c_str(), 1);
}

}  // namespace
}  // namespace tarnvale_test
