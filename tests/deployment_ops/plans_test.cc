// The host's schema in tests/support serves every statement of a claim and
// of the schedule tick from an index: none sorts, walks a whole table or
// builds an index of its own, so their cost does not grow with the number
// of scheduled runs. SQLite counts this per statement; a trace reads the
// counts of each statement the library runs.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deployment_ops/claim.h"
#include "deployment_ops/db_fixture.h"
#include "deployment_ops/tick.h"
#include "support/time_at.h"

namespace tarnvale {
namespace {

const UtcTime kNow = at("2030-01-02T10:15:30Z");

struct Counted {
  std::string sql;
  int sorts;
  int full_scan_steps;
  int automatic_indexes;
};

int on_statement_end(unsigned, void* ctx, void* p, void*) {
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  static_cast<std::vector<Counted>*>(ctx)->push_back(
      {sqlite3_sql(stmt), sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_SORT, 0),
       sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0),
       sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_AUTOINDEX, 0)});
  return 0;
}

class PlansTest : public DeploymentDbTest {
 protected:
  // Two pools' worth of deployments, one with a concurrency limit, each
  // with scheduled runs, expired claims and finished runs.
  void SetUp() override {
    DeploymentDbTest::SetUp();
    sql("INSERT INTO work_pools(id,paused) VALUES('gpu',0)");
    sql(R"(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < 39)
INSERT INTO deployments(id,name,flow_name,default_parameters,paused,concurrency_limit,
  collision_strategy,schedule_interval_seconds,schedule_cron,schedule_rrule,
  schedule_next_run_at,schedule_enabled,work_pool_id,created_at,updated_at)
SELECT 'd' || i, 'n' || i, 'f', '{}', i % 7 = 0, CASE WHEN i % 3 = 0 THEN 2 END, NULL,
  CASE WHEN i % 4 = 0 THEN 60 END, CASE WHEN i % 4 = 1 THEN '0 0 * * * *' END,
  CASE WHEN i % 4 = 2 THEN 'FREQ=DAILY' END,
  CASE WHEN i % 5 = 0 THEN '2030-01-03T00:00:00+00:00' ELSE '2030-01-02T09:00:00+00:00' END,
  i % 6 != 0, CASE WHEN i % 2 = 0 THEN 'gpu' END, 't', 't' FROM n)");
    sql(R"(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < 1999)
INSERT INTO deployment_runs(id,deployment_id,status,requested_parameters,resolved_parameters,
  worker_name,lease_until,created_at,updated_at)
SELECT 'r' || i, 'd' || (i % 40),
  CASE i % 10 WHEN 0 THEN 'CLAIMED' WHEN 1 THEN 'COMPLETED' WHEN 2 THEN 'RUNNING'
    ELSE 'SCHEDULED' END, '{}', '{}', CASE WHEN i % 10 = 0 THEN 'w' END,
  CASE WHEN i % 10 = 0 THEN '2030-01-02T10:00:00+00:00' END,
  printf('2030-01-01T%02d:%02d:%02d+00:00', i / 3600, i / 60 % 60, i % 60), 't' FROM n)");
    sqlite3_trace_v2(conn_.handle(), SQLITE_TRACE_PROFILE, on_statement_end, &counted_);
  }

  void TearDown() override { sqlite3_trace_v2(conn_.handle(), 0, nullptr, nullptr); }

  // Every statement run so far, among them one holding each needle.
  void expect_all_indexed(std::initializer_list<std::string_view> needles) {
    for (const Counted& c : counted_) {
      EXPECT_EQ(c.sorts, 0) << c.sql;
      EXPECT_EQ(c.full_scan_steps, 0) << c.sql;
      EXPECT_EQ(c.automatic_indexes, 0) << c.sql;
    }
    for (std::string_view needle : needles) {
      EXPECT_TRUE(std::any_of(counted_.begin(), counted_.end(),
                              [&](const Counted& c) {
                                return c.sql.find(needle) != std::string::npos;
                              }))
          << "no statement with " << needle << " ran";
    }
  }

  std::vector<Counted> counted_;
};

TEST_F(PlansTest, ClaimsFindTheirRunByIndex) {
  for (auto pool : {std::optional<std::string>(), std::optional<std::string>("gpu")}) {
    for (int i = 0; i < 3; ++i) {
      auto run = claim_next_run(conn_, "w1", 30, pool, kNow);
      ASSERT_TRUE(run) << run.error();
      EXPECT_TRUE(*run);
    }
  }
  expect_all_indexed({"ORDER BY dr.created_at", "lease_until < ?1"});
}

TEST_F(PlansTest, TheScheduleTickFindsDueDeploymentsByIndex) {
  auto ticked = tick_deployment_schedules(conn_, kNow);
  ASSERT_TRUE(ticked) << ticked.error();
  EXPECT_GT(*ticked, 0u);
  expect_all_indexed({"schedule_interval_seconds > 0", "trim(schedule_cron)",
                      "trim(schedule_rrule) != ''"});
}

}  // namespace
}  // namespace tarnvale
