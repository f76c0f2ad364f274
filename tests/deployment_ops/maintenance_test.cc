// The maintenance cycle: steps in order, the first failure ends it, and what
// earlier steps committed stays.
#include "deployment_ops/maintenance.h"

#include <gtest/gtest.h>

#include "deployment_ops/db_fixture.h"

#include "sqlite/sqlite.h"
#include "support/fixture.h"

namespace tarnvale {
namespace {

using tarnvale_test::query_strings;

// The fixture adds two helpers on top of the shared database and connection: reading one cell and
// planting due deployments.
class MaintenanceTest : public DeploymentDbTest {
 protected:
  std::string cell(const std::string& text) {
    auto rows = query_strings(db_, text);
    return rows.empty() || !rows[0][0] ? "<none>" : *rows[0][0];
  }
  // A due interval deployment; a broken cron one when `cron` is given.
  void add_due(const std::string& id, const std::string& cron = "") {
    // Both kinds carry a next run in the year 2000, so they are due at any current time. The cron
    // text is spliced into the SQL as a quoted literal.
    std::string schedule = cron.empty() ? "3600, NULL" : "NULL, '" + cron + "'";
    sql("INSERT INTO deployments(id,name,flow_name,default_parameters,paused,"
        "schedule_interval_seconds,schedule_cron,schedule_next_run_at,schedule_enabled,"
        "work_pool_id,created_at,updated_at) VALUES('" + id + "','" + id + "','f','{}',0," +
        schedule + ",'2000-01-01T00:00:00+00:00',1,'default-process-pool','x','x')");
  }
};

TEST_F(MaintenanceTest, QuietDatabase) {
  auto summary = run_deployment_maintenance(conn_, 120);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(json::write(*summary), R"({"reaped":0,"reclaimed":0,"triggered":0})");
}

TEST_F(MaintenanceTest, AllThreeStepsCount) {
  add_due("d1");
  sql("INSERT INTO deployment_runs(id,deployment_id,status,requested_parameters,"
      "resolved_parameters,worker_name,lease_until,created_at,updated_at) VALUES"
      "('r1','d1','CLAIMED','{}','{}','w','2000-01-01T00:00:00+00:00','x','x')");
  sql("INSERT INTO workers(name,last_heartbeat,status,updated_at) VALUES"
      "('old','2000-01-01T00:00:00+00:00','ONLINE','x')");
  // The run's lease and the worker's heartbeat both lie in 2000. With 1 as the argument, each step
  // finds one item.
  auto summary = run_deployment_maintenance(conn_, 1);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(json::write(*summary), R"({"reaped":1,"reclaimed":1,"triggered":1})");
}

TEST_F(MaintenanceTest, FailingTickKeepsEarlierStepsAndSkipsTheReap) {
  add_due("d1");
  add_due("d2");
  // A cron text that cannot be parsed makes the tick step fail on d3.
  add_due("d3", "not a cron");
  sql("INSERT INTO deployment_runs(id,deployment_id,status,requested_parameters,"
      "resolved_parameters,worker_name,lease_until,created_at,updated_at) VALUES"
      "('r1','d1','CLAIMED','{}','{}','w','2000-01-01T00:00:00+00:00','x','x')");
  sql("INSERT INTO workers(name,last_heartbeat,status,updated_at) VALUES"
      "('old','2000-01-01T00:00:00+00:00','ONLINE','x')");
  auto summary = run_deployment_maintenance(conn_, 1);
  ASSERT_FALSE(summary);
  // The reclaim ran before the tick, and its change to r1 stays.
  EXPECT_EQ(cell("SELECT status FROM deployment_runs WHERE id = 'r1'"), "SCHEDULED");
  // The tick's runs for d1 and d2 stay even though d3 failed.
  EXPECT_EQ(cell("SELECT count(*) FROM deployment_runs WHERE id <> 'r1'"), "2");
  // d3's next run is not moved.
  EXPECT_EQ(cell("SELECT schedule_next_run_at FROM deployments WHERE id = 'd3'"),
            "2000-01-01T00:00:00+00:00");
  // The reap comes after the tick, so after the failure it never runs and the worker stays ONLINE.
  EXPECT_EQ(cell("SELECT status FROM workers"), "ONLINE");
  // The failure leaves no transaction open on the connection.
  EXPECT_FALSE(conn_.in_transaction());
}

}  // namespace
}  // namespace tarnvale
