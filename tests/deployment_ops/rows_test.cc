/*
 * Tests deployment_json and deployment_run_json, which build a JSON object from the current row of
 * a stepped statement using kDeploymentSelect and kDeploymentRunSelect. Rows are planted with raw
 * SQL through the file path and then changed one column at a time with UPDATE. Each case shows how
 * one stored value is read, including NULL, wrong storage classes, bad UTF-8 and text that is not
 * JSON. Errors come back as "ERR:" strings that name the storage class, the column's index in the
 * SELECT and its name.
 */
#include "deployment_ops/rows.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fixture.h"

namespace tarnvale {
namespace {

using tarnvale_test::exec_sql;

// Column order for the planted deployment rows. The plain deployment values follow the same order.
constexpr const char* kDeploymentColumns =
    "id,name,flow_name,entrypoint,path,default_parameters,paused,concurrency_limit,"
    "collision_strategy,schedule_interval_seconds,schedule_cron,schedule_rrule,"
    "schedule_next_run_at,schedule_enabled,work_pool_id,created_at,updated_at";

// A plain deployment row; tests overwrite single columns with UPDATE.
constexpr const char* kPlainDeployment =
    "'d1','n','f',NULL,NULL,'{}',0,NULL,NULL,NULL,NULL,NULL,NULL,0,NULL,'c','u'";

// A plain run row, in table order.
constexpr const char* kPlainRun =
    "'r1','d1','SCHEDULED','{}','{}',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,'c','u',NULL,NULL";

// Each test gets its own temporary database with the host schema and one connection, used only to
// prepare the SELECT statements.
class RowsTest : public ::testing::Test {
 protected:
  // The schema must exist before the connection opens.
  void SetUp() override {
    ASSERT_TRUE(tarnvale_test::create_host_schema(db_));
    auto conn = sqlite::Connection::open(db_);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    conn_ = std::move(*conn);
  }

  // The object built from the first row of `sql`, as JSON text, or "ERR:"
  // and the error text.
  template <class Build>
  std::string first_row(const std::string& sql, Build build) {
    // A failed prepare shows as "PREPARE:" with the error. A step error and an empty result both
    // show as "NO ROW".
    auto stmt = conn_.prepare(sql);
    if (!stmt) return "PREPARE:" + stmt.error();
    auto has_row = stmt->step();
    if (!has_row || !*has_row) return "NO ROW";
    // build reads the row the statement was just stepped onto. Only the first row is ever used.
    auto v = build(*stmt);
    return v ? json::write(*v) : "ERR:" + v.error();
  }

  // Both helpers use the library's own SELECT texts, so they test the column lists the library
  // runs.
  std::string deployment() { return first_row(std::string(kDeploymentSelect), deployment_json); }
  std::string run() { return first_row(std::string(kDeploymentRunSelect), deployment_run_json); }

  // One member of the object, as JSON text.
  std::string deployment_key(std::string_view key) { return member(deployment(), key); }
  std::string run_key(std::string_view key) { return member(run(), key); }

  // Text that is not JSON, such as an "ERR:" or "NO ROW" reply, is returned unchanged, so the
  // comparison shows the failure itself. A missing member reads as "ABSENT".
  static std::string member(const std::string& text, std::string_view key) {
    auto v = json::parse(text);
    if (!v) return text;
    const json::Value* m = v->find(key);
    return m != nullptr ? json::write(*m) : "ABSENT";
  }

  // With no argument, the plain deployment row is planted.
  void plant_deployment(const std::string& values = kPlainDeployment) {
    ASSERT_TRUE(exec_sql(db_, std::string("INSERT INTO deployments (") + kDeploymentColumns +
                                  ") VALUES (" + values + ")"));
  }
  // The run's column order comes from kDeploymentRunColumns, so the values must follow it.
  void plant_run(const std::string& values = kPlainRun) {
    ASSERT_TRUE(exec_sql(db_, std::string("INSERT INTO deployment_runs (") +
                                  std::string(kDeploymentRunColumns) + ") VALUES (" + values + ")"));
  }
  // The UPDATE has no WHERE clause and changes every row. Each test keeps one row per table.
  void set(const std::string& table, const std::string& assignments) {
    ASSERT_TRUE(exec_sql(db_, "UPDATE " + table + " SET " + assignments));
  }

  tarnvale_test::TempDir dir_;
  // dir_ is declared first, so the directory exists when db_ asks it for a path.
  std::string db_ = dir_.file("rows.sqlite");
  sqlite::Connection conn_;
};

TEST_F(RowsTest, DefaultTexts) {
  EXPECT_EQ(default_collision_strategy(), "ENQUEUE");
  EXPECT_EQ(default_work_pool_id(), "default-process-pool");
}

// Parameters come back with keys sorted at every depth. The fractional updated_at text is kept as
// stored.
TEST_F(RowsTest, DeploymentWithEveryColumnSet) {
  plant_deployment(
      "'d1','nightly','etl','main.py:flow','/srv','{\"b\":[1,{\"z\":0,\"a\":1}],\"a\":\"x\"}',0,3,"
      "'CANCEL_NEW',60,'0 0 * * * *','FREQ=DAILY','2024-05-01T00:00:00+00:00',1,'gpu',"
      "'2024-04-01T00:00:00+00:00','2024-04-02T00:00:00.123+00:00'");
  EXPECT_EQ(deployment(),
            "{\"collision_strategy\":\"CANCEL_NEW\",\"concurrency_limit\":3,"
            "\"created_at\":\"2024-04-01T00:00:00+00:00\","
            "\"default_parameters\":{\"a\":\"x\",\"b\":[1,{\"a\":1,\"z\":0}]},"
            "\"entrypoint\":\"main.py:flow\",\"flow_name\":\"etl\",\"id\":\"d1\",\"name\":\"nightly\","
            "\"path\":\"/srv\",\"paused\":false,\"schedule_cron\":\"0 0 * * * *\","
            "\"schedule_enabled\":true,\"schedule_interval_seconds\":60,"
            "\"schedule_next_run_at\":\"2024-05-01T00:00:00+00:00\",\"schedule_rrule\":\"FREQ=DAILY\","
            "\"updated_at\":\"2024-04-02T00:00:00.123+00:00\",\"work_pool_id\":\"gpu\"}");
}

// A NULL strategy reads as ENQUEUE and a NULL work pool as default-process-pool. Other NULL
// optional columns read as null, and the '{}' text reads as an empty object.
TEST_F(RowsTest, DeploymentNullsReadAsNullOrDefault) {
  plant_deployment();
  EXPECT_EQ(deployment(),
            "{\"collision_strategy\":\"ENQUEUE\",\"concurrency_limit\":null,\"created_at\":\"c\","
            "\"default_parameters\":{},\"entrypoint\":null,\"flow_name\":\"f\",\"id\":\"d1\","
            "\"name\":\"n\",\"path\":null,\"paused\":false,\"schedule_cron\":null,"
            "\"schedule_enabled\":false,\"schedule_interval_seconds\":null,"
            "\"schedule_next_run_at\":null,\"schedule_rrule\":null,\"updated_at\":\"u\","
            "\"work_pool_id\":\"default-process-pool\"}");
}

TEST_F(RowsTest, DeploymentIntegersAndFlags) {
  plant_deployment();
  struct Case {
    const char* assignments;
    const char* key;
    const char* want;
  };
  // Any nonzero integer is true for paused and schedule_enabled. Integer columns keep the full
  // signed 64-bit range. An empty string stays empty and is not replaced by the default.
  const Case cases[] = {
      {"paused = 7", "paused", "true"},
      {"paused = -1", "paused", "true"},
      {"paused = 0", "paused", "false"},
      {"schedule_enabled = 2", "schedule_enabled", "true"},
      {"concurrency_limit = -9223372036854775808", "concurrency_limit", "-9223372036854775808"},
      {"concurrency_limit = 0", "concurrency_limit", "0"},
      {"schedule_interval_seconds = 9223372036854775807", "schedule_interval_seconds",
       "9223372036854775807"},
      {"collision_strategy = ''", "collision_strategy", "\"\""},
      {"work_pool_id = ''", "work_pool_id", "\"\""},
  };
  // The changes pile up on one row. Each case either overwrites the column an earlier case set or
  // sets a different one.
  for (const auto& c : cases) {
    set("deployments", c.assignments);
    EXPECT_EQ(deployment_key(c.key), c.want) << c.assignments;
  }
}

TEST_F(RowsTest, StoredJsonForms) {
  plant_deployment();
  plant_run();
  struct Case {
    const char* stored;  // SQL literal
    const char* want;
  };
  // Any JSON value is kept and canonicalized, and JSON white space around it is allowed.
  // Truncated, empty, trailing or non-JSON text reads as {}, as does a no-break space. With a
  // repeated key, the last value wins.
  const Case cases[] = {
      {"'[1,2]'", "[1,2]"},
      {"'null'", "null"},
      {"'\"text\"'", "\"text\""},
      {"'2.5'", "2.5"},
      {"'false'", "false"},
      {"' \t{\"b\":1,\"a\":{\"d\":2,\"c\":3}}\n '", "{\"a\":{\"c\":3,\"d\":2},\"b\":1}"},
      {"'{\"a\":'", "{}"},
      {"''", "{}"},
      {"'1 2'", "{}"},
      {"'not json'", "{}"},
      {"'{\"a\":1}\u00a0'", "{}"},  // no-break space is not JSON white space
      {"'{\"a\":1,\"a\":2}'", "{\"a\":2}"},
  };
  // Both run parameter columns follow the same rules as the deployment's parameters.
  for (const auto& c : cases) {
    set("deployments", std::string("default_parameters = ") + c.stored);
    EXPECT_EQ(deployment_key("default_parameters"), c.want) << c.stored;
    set("deployment_runs", std::string("requested_parameters = ") + c.stored +
                               ", resolved_parameters = " + c.stored);
    EXPECT_EQ(run_key("requested_parameters"), c.want) << c.stored;
    EXPECT_EQ(run_key("resolved_parameters"), c.want) << c.stored;
  }
}

TEST_F(RowsTest, DeploymentWrongTypes) {
  plant_deployment();
  struct Case {
    const char* assignments;
    const char* want;
  };
  // Required text columns refuse NULL. Every text column refuses a blob, nullable ones too.
  // Integer columns refuse text and real values. Invalid UTF-8 fails as a conversion error.
  const Case cases[] = {
      {"id = NULL", "Invalid column type Null at index: 0, name: id"},
      {"name = NULL", "Invalid column type Null at index: 1, name: name"},
      {"name = x'6e'", "Invalid column type Blob at index: 1, name: name"},
      {"flow_name = NULL", "Invalid column type Null at index: 2, name: flow_name"},
      {"entrypoint = x'00'", "Invalid column type Blob at index: 3, name: entrypoint"},
      {"default_parameters = NULL", "Invalid column type Null at index: 5, name: default_parameters"},
      {"paused = NULL", "Invalid column type Null at index: 6, name: paused"},
      {"paused = 'yes'", "Invalid column type Text at index: 6, name: paused"},
      {"paused = 1.5", "Invalid column type Real at index: 6, name: paused"},
      {"concurrency_limit = 1.5", "Invalid column type Real at index: 7, name: concurrency_limit"},
      {"concurrency_limit = 'three'", "Invalid column type Text at index: 7, name: concurrency_limit"},
      {"schedule_interval_seconds = 0.5",
       "Invalid column type Real at index: 9, name: schedule_interval_seconds"},
      {"schedule_enabled = NULL", "Invalid column type Null at index: 13, name: schedule_enabled"},
      {"work_pool_id = x'70'", "Invalid column type Blob at index: 14, name: work_pool_id"},
      {"created_at = NULL", "Invalid column type Null at index: 15, name: created_at"},
      {"updated_at = NULL", "Invalid column type Null at index: 16, name: updated_at"},
      {"name = CAST(x'ff' AS TEXT)",
       "Conversion error from type Text at index: 1, invalid utf-8 sequence of 1 bytes from index 0"},
      // default_parameters is read first, the others in their order.
      {"id = NULL, default_parameters = NULL",
       "Invalid column type Null at index: 5, name: default_parameters"},
      {"updated_at = NULL, paused = 'x'", "Invalid column type Text at index: 6, name: paused"},
  };
  for (const auto& c : cases) {
    set("deployments", c.assignments);
    EXPECT_EQ(deployment(), std::string("ERR:") + c.want) << c.assignments;
    // The row is planted again after each case, so the next case does not inherit this case's bad
    // value.
    ASSERT_TRUE(exec_sql(db_, "DELETE FROM deployments"));
    plant_deployment();
  }
}

// Columns are found by name: their order in the SELECT does not matter,
// and an error names the column's position in that SELECT.
TEST_F(RowsTest, ColumnsFoundByName) {
  plant_deployment();
  const std::string reversed =
      "SELECT updated_at,created_at,work_pool_id,schedule_enabled,schedule_next_run_at,"
      "schedule_rrule,schedule_cron,schedule_interval_seconds,collision_strategy,"
      "concurrency_limit,paused,default_parameters,path,entrypoint,flow_name,name,id "
      "FROM deployments";
  // The reversed SELECT gives the same object as the library's own SELECT.
  EXPECT_EQ(first_row(reversed, deployment_json), deployment());
  // "NAME" is found for name ahead of d.name, so name matching ignores case and takes the first
  // matching column. The error reports that column's index, 0.
  EXPECT_EQ(first_row("SELECT 5 AS NAME, d.* FROM deployments d", deployment_json),
            "ERR:Invalid column type Integer at index: 0, name: NAME");
  // default_parameters is read first, so a SELECT that lacks it fails on that column before any
  // other.
  EXPECT_EQ(first_row("SELECT id FROM deployments", deployment_json),
            "ERR:Invalid column name: default_parameters");

  plant_run();
  // Run columns are also matched by name, so the reversed order gives the same object.
  EXPECT_EQ(first_row("SELECT finished_at,started_at,updated_at,created_at,"
                      "parent_deployment_run_id,parent_task_run_id,parent_flow_run_id,error,"
                      "flow_run_id,lease_until,worker_name,idempotency_key,resolved_parameters,"
                      "requested_parameters,status,deployment_id,id FROM deployment_runs",
                      deployment_run_json),
            run());
}

TEST_F(RowsTest, RunWithEveryColumnSet) {
  plant_run(
      "'r1','d1','RUNNING','{\"b\":2,\"a\":1}','[3]','key','w1','2024-05-01T00:00:30+00:00',"
      "'fr','boom','pf','pt','pd','2024-05-01T00:00:00+00:00','2024-05-01T00:00:01+00:00',"
      "'2024-05-01T00:00:02+00:00','2024-05-01T00:00:03+00:00'");
  // Parameters are canonicalized here too. Every other column is kept as stored.
  EXPECT_EQ(run(),
            "{\"created_at\":\"2024-05-01T00:00:00+00:00\",\"deployment_id\":\"d1\",\"error\":\"boom\","
            "\"finished_at\":\"2024-05-01T00:00:03+00:00\",\"flow_run_id\":\"fr\",\"id\":\"r1\","
            "\"idempotency_key\":\"key\",\"lease_until\":\"2024-05-01T00:00:30+00:00\","
            "\"parent_deployment_run_id\":\"pd\",\"parent_flow_run_id\":\"pf\","
            "\"parent_task_run_id\":\"pt\",\"requested_parameters\":{\"a\":1,\"b\":2},"
            "\"resolved_parameters\":[3],\"started_at\":\"2024-05-01T00:00:02+00:00\","
            "\"status\":\"RUNNING\",\"updated_at\":\"2024-05-01T00:00:01+00:00\","
            "\"worker_name\":\"w1\"}");
}

// Unlike deployments, runs fill in no defaults: every NULL column reads as null.
TEST_F(RowsTest, RunNullsReadAsNull) {
  plant_run();
  EXPECT_EQ(run(),
            "{\"created_at\":\"c\",\"deployment_id\":\"d1\",\"error\":null,\"finished_at\":null,"
            "\"flow_run_id\":null,\"id\":\"r1\",\"idempotency_key\":null,\"lease_until\":null,"
            "\"parent_deployment_run_id\":null,\"parent_flow_run_id\":null,"
            "\"parent_task_run_id\":null,\"requested_parameters\":{},\"resolved_parameters\":{},"
            "\"started_at\":null,\"status\":\"SCHEDULED\",\"updated_at\":\"u\",\"worker_name\":null}");
}

TEST_F(RowsTest, RunWrongTypes) {
  plant_run();
  struct Case {
    const char* assignments;
    const char* want;
  };
  // Runs follow the same type rules. The parameter texts are read before the other columns, which
  // then follow table order.
  const Case cases[] = {
      {"requested_parameters = NULL", "Invalid column type Null at index: 3, name: requested_parameters"},
      {"resolved_parameters = NULL", "Invalid column type Null at index: 4, name: resolved_parameters"},
      {"id = NULL", "Invalid column type Null at index: 0, name: id"},
      {"deployment_id = NULL", "Invalid column type Null at index: 1, name: deployment_id"},
      {"status = x'53'", "Invalid column type Blob at index: 2, name: status"},
      {"lease_until = x'00'", "Invalid column type Blob at index: 7, name: lease_until"},
      {"created_at = NULL", "Invalid column type Null at index: 13, name: created_at"},
      {"finished_at = x'00'", "Invalid column type Blob at index: 16, name: finished_at"},
      // The two parameter texts come first, then table order.
      {"id = NULL, resolved_parameters = NULL",
       "Invalid column type Null at index: 4, name: resolved_parameters"},
      {"started_at = x'00', updated_at = NULL", "Invalid column type Null at index: 14, name: updated_at"},
  };
  for (const auto& c : cases) {
    set("deployment_runs", c.assignments);
    EXPECT_EQ(run(), std::string("ERR:") + c.want) << c.assignments;
    // A fresh plain row for each case keeps the errors from piling up.
    ASSERT_TRUE(exec_sql(db_, "DELETE FROM deployment_runs"));
    plant_run();
  }
  // The same row with text that is no JSON reads as {}.
  set("deployment_runs", "requested_parameters = 'nope'");
  // A readable row whose parameter text is not JSON gives {}, not an error.
  EXPECT_EQ(run_key("requested_parameters"), "{}");
}

}  // namespace
}  // namespace tarnvale
