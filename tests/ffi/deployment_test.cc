// The deployment operations through the C exports: backend choice, key
// rules, reply codes, the maintenance operation and the scheduler thread.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ffi/ffi_support.h"
#include "support/fixture.h"

using tarnvale_test::dispatch_error;
using tarnvale_test::Engine;
using tarnvale_test::query_strings;
using tarnvale_test::TempDir;
using tarnvale_test::field;
using tarnvale_test::OK;

namespace {

// Each test gets a new SQLite file holding the host schema and an engine bound to it; bind_db
// answers which backend it chose.
class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.file("runs.db");
    ASSERT_TRUE(tarnvale_test::create_host_schema(db));
    ASSERT_EQ(e("bind_db", R"({"db_path":")" + db + "\"}"), R"({"backend":"sqlite","ok":true})");
  }
  // extra is spliced in after flow_name, so it must start with a comma; an empty string comes back
  // when the reply holds no id.
  std::string create(const std::string& extra = "") {
    std::string reply = e("deployment_create", R"({"name":"nightly","flow_name":"etl")" + extra + "}");
    return field(reply, "id");
  }
  TempDir dir;
  std::string db;
  Engine e;
};

// An unbound engine checks in a different order per operation: claim_next checks worker_name
// before the binding, while tick_schedules, claim_next_wait, heartbeat and the gate tick check the
// binding first.
TEST(DeploymentRouting, UnboundEngine) {
  Engine e;
  EXPECT_EQ(e("deployment_tick_schedules", "{}"),
            dispatch_error("deployment_tick_schedules requires bind_db"));
  EXPECT_EQ(e("deployment_claim_next", "{}"), dispatch_error("missing string field worker_name"));
  EXPECT_EQ(e("deployment_claim_next", R"({"worker_name":"w"})"),
            dispatch_error("deployment_claim_next requires bind_db (shared SQLite connection)"));
  EXPECT_EQ(e("deployment_claim_next_wait", R"({"worker_name":"w"})"),
            dispatch_error("deployment_claim_next_wait requires bind_db"));
  // SQLite-only operations check the binding before their keys.
  EXPECT_EQ(e("deployment_worker_heartbeat", "{}"),
            dispatch_error("deployment_worker_heartbeat requires bind_db"));
  EXPECT_EQ(e("task_tick_gate_tasks", "{}"), dispatch_error("task_tick_gate_tasks requires bind_db"));
  // With deployment_run_id given, the missing status is reported; no binding error shows up for
  // this operation.
  EXPECT_EQ(e("deployment_mark_run_finished", R"({"deployment_run_id":"r"})"),
            dispatch_error("missing string field status"));
}

// With Postgres bound, operations it lacks answer a coded "fallback" reply with ok false instead
// of a dispatch error, while mark_run_started is routed and fails on its key.
TEST(DeploymentRouting, PostgresBoundEngine) {
  TARNVALE_REQUIRE_PG("scram");
  Engine e;
  ASSERT_EQ(e("bind_db", R"({"database_url":")" + tarnvale_test::pg_test_url("scram") + "\"}"),
            R"({"backend":"postgres","ok":true})");
  EXPECT_EQ(e("deployment_get_run", "{}"),
            R"({"error":{"code":"fallback","message":"unknown control op: deployment_get_run"},"ok":false})");
  EXPECT_EQ(e("deployment_maintenance", "{}"),
            R"({"error":{"code":"fallback","message":"unknown control op: deployment_maintenance"},"ok":false})");
  EXPECT_EQ(e("deployment_mark_run_started", "{}"),
            dispatch_error("missing string field deployment_run_id"));
}

// On an empty database each counter is 0.
TEST_F(DeploymentTest, MaintenanceOnAQuietDatabase) {
  EXPECT_EQ(e("deployment_maintenance", "{}"),
            R"({"ok":true,"summary":{"gates_promoted":0,"gcl_reclaimed":0,"reaped":0,)"
            R"("reclaimed":0,"triggered":0}})");
  // reclaim_expired reads no keys, so even an array payload succeeds, while get_run on the same
  // payload reports its key missing.
  EXPECT_EQ(e("deployment_reclaim_expired", "[1,2]"), R"({"ok":true,"reclaimed":0})");
  EXPECT_EQ(e("deployment_get_run", "[1,2]"), dispatch_error("missing string field deployment_run_id"));
  // An unknown run id answers run null rather than an error; claim_next_wait answers the same with
  // nothing queued.
  EXPECT_EQ(e("deployment_get_run", R"({"deployment_run_id":"nope"})"), R"({"ok":true,"run":null})");
  EXPECT_EQ(e("deployment_claim_next_wait", R"({"worker_name":"w"})"), R"({"ok":true,"run":null})");
  EXPECT_EQ(e("task_tick_gate_tasks", "{}"), R"({"ok":true,"promoted":0})");
  EXPECT_EQ(e("deployment_tick_schedules", "{}"), R"({"ok":true,"triggered":0})");
}

// Failures inside an operation come back as coded replies (not_found, deployment, paused), but a
// missing deployment_id for trigger_run is a dispatch error.
TEST_F(DeploymentTest, ReplyCodes) {
  EXPECT_EQ(e("deployment_update", R"({"deployment_id":"nope"})"),
            R"({"error":{"code":"not_found","message":"deployment not found"},"ok":false})");
  EXPECT_EQ(e("deployment_trigger_run", R"({"deployment_id":"nope"})"),
            R"({"error":{"code":"not_found","message":"deployment not found"},"ok":false})");
  EXPECT_EQ(e("deployment_create", R"({"flow_name":"etl"})"),
            R"({"error":{"code":"deployment","message":"missing string field name"},"ok":false})");
  std::string id = create(R"(,"paused":true)");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(e("deployment_trigger_run", R"({"deployment_id":")" + id + "\"}"),
            R"({"error":{"code":"paused","message":"deployment is paused"},"ok":false})");
  EXPECT_EQ(e("deployment_trigger_run", "{}"), dispatch_error("missing string field deployment_id"));
}

// Run parameters override defaults key by key: {"a":1,"b":2} with {"b":3} resolves to
// {"a":1,"b":3}. Giving only a parent task leaves parent_flow_run_id null.
TEST_F(DeploymentTest, RunLifecycle) {
  std::string id = create(R"(,"default_parameters":{"a":1,"b":2})");
  std::string trig = e("deployment_trigger_run", R"({"deployment_id":")" + id +
                                                     R"(","parameters":{"b":3},"idempotency_key":"k1",)"
                                                     R"("parent_task_run_id":"t1"})");
  std::string run_id = field(trig, "id");
  ASSERT_FALSE(run_id.empty()) << trig;
  EXPECT_NE(trig.find(R"("resolved_parameters":{"a":1,"b":3})"), std::string::npos) << trig;
  EXPECT_NE(trig.find(R"("parent_flow_run_id":null,"parent_task_run_id":"t1")"), std::string::npos)
      << trig;
  // The same idempotency key answers the earlier run.
  EXPECT_EQ(field(e("deployment_trigger_run",
                    R"({"deployment_id":")" + id + R"(","idempotency_key":"k1"})"),
                  "id"),
            run_id);
  // lease_seconds 0 is raised to 1, as the next test shows.
  std::string claim = e("deployment_claim_next", R"({"worker_name":"w1","lease_seconds":0})");
  EXPECT_EQ(field(claim, "id"), run_id) << claim;
  EXPECT_EQ(field(claim, "status"), "CLAIMED");
  EXPECT_EQ(e("deployment_attach_flow_run", R"({"deployment_run_id":")" + run_id +
                                                 R"(","flow_run_id":"f1"})"),
            OK);
  EXPECT_EQ(e("deployment_mark_run_started", R"({"deployment_run_id":")" + run_id + "\"}"), OK);
  // The numeric flow_run_id does not replace the attached "f1", as get_run shows below.
  EXPECT_EQ(e("deployment_mark_run_finished", R"({"deployment_run_id":")" + run_id +
                                                   R"(","status":"COMPLETED","flow_run_id":5})"),
            OK);
  std::string got = e("deployment_get_run", R"({"deployment_run_id":")" + run_id + "\"}");
  EXPECT_EQ(field(got, "status"), "COMPLETED") << got;
  EXPECT_EQ(field(got, "flow_run_id"), "f1") << got;
  EXPECT_EQ(e("deployment_worker_heartbeat", R"({"worker_name":"w1"})"), OK);
  // The string "300" is not an integer, so the default threshold applies; w1 just sent a
  // heartbeat, so none are reaped.
  EXPECT_EQ(e("deployment_reap_stale_workers", R"({"stale_after_seconds":"300"})"),
            R"({"ok":true,"reaped":0})");
  EXPECT_EQ(e("deployment_cancel_by_parent_flow", R"({"parent_flow_run_id":"none"})"),
            R"({"cancelled":[],"ok":true})");
}

// The seconds keys: only an integer that fits 64 signed bits counts, and
// anything below 1 becomes 1.
TEST_F(DeploymentTest, SecondsKeysFallBackAndClamp) {
  std::string id = create();
  ASSERT_FALSE(id.empty());
  // Pairs of lease_seconds sent and lease length expected: 0 and -5 become 1; 1.5, a string,
  // 2^64-1 (above the signed range), 45.0, 1e3 and null fall back to 30; 7 is kept.
  const std::pair<const char*, const char*> leases[] = {
      {"0", "1"},    {"-5", "1"},   {"1.5", "30"}, {"\"60\"", "30"},
      {"18446744073709551615", "30"}, {"45.0", "30"}, {"1e3", "30"}, {"null", "30"},
      {"7", "7"},
  };
  for (const auto& [lease, seconds] : leases) {
    // A fresh run is triggered on each pass so claim_next always has one to take.
    ASSERT_EQ(field(e("deployment_trigger_run", R"({"deployment_id":")" + id + "\"}"), "status"),
              "SCHEDULED");
    std::string claim = R"({"worker_name":"w","lease_seconds":)" + std::string(lease) + "}";
    std::string run_id = field(e("deployment_claim_next", claim), "id");
    // The lease end and updated_at come from one clock reading.
    EXPECT_EQ(query_strings(db, "SELECT CAST(round((julianday(lease_until) - "
                                "julianday(updated_at)) * 86400) AS INTEGER) "
                                "FROM deployment_runs WHERE id = '" + run_id + "'"),
              (std::vector<tarnvale_test::Row>{{seconds}}))
        << lease;
  }

  // Workers silent for 3, 200 and 1000 seconds.
  const std::pair<const char*, const char*> stale[] = {
      {"0", "3"}, {"-1", "3"}, {"\"300\"", "2"}, {"300.0", "2"}, {"{}", "2"}, {"500", "1"},
  };
  // The workers table is rebuilt each pass with heartbeats 3, 200 and 1000 seconds old. 0 and -1
  // become 1, which reaps all three; non-integers fall back to a default that reaps 2, so it lies
  // between 3 and 200 seconds; 500 reaps only the oldest.
  for (const auto& [value, reaped] : stale) {
    ASSERT_TRUE(tarnvale_test::exec_sql(
        db, "DELETE FROM workers; INSERT INTO workers(name,last_heartbeat,status,updated_at) VALUES "
            "('a',strftime('%Y-%m-%dT%H:%M:%S+00:00','now','-3 seconds'),'ONLINE','x'),"
            "('b',strftime('%Y-%m-%dT%H:%M:%S+00:00','now','-200 seconds'),'ONLINE','x'),"
            "('c',strftime('%Y-%m-%dT%H:%M:%S+00:00','now','-1000 seconds'),'ONLINE','x')"));
    std::string reap = R"({"stale_after_seconds":)" + std::string(value) + "}";
    EXPECT_EQ(e("deployment_reap_stale_workers", reap),
              R"({"ok":true,"reaped":)" + std::string(reaped) + "}")
        << value;
  }
}

// With a 3600-second interval the deployment is not due again within the test, so only one run may
// appear.
TEST_F(DeploymentTest, SchedulerThreadTicksDueSchedules) {
  std::string id = create(R"(,"schedule_interval_seconds":3600,"schedule_enabled":true)");
  ASSERT_FALSE(id.empty());
  // The first argument is the cycle interval in milliseconds, as the next test passes
  // kInterval.count().
  ASSERT_TRUE(tarnvale_deployment_scheduler_start(e.h, 50, 120));
  int runs = 0;
  // Polls every 50 ms for up to 5 seconds and stops at the first run seen.
  for (int i = 0; i < 100 && runs == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto rows = query_strings(db, "SELECT count(*) FROM deployment_runs");
    runs = rows.empty() ? 0 : std::stoi(*rows[0][0]);
  }
  tarnvale_deployment_scheduler_stop(e.h);
  EXPECT_EQ(runs, 1);
}

// The first cycle comes one interval after the start and each later one an
// interval after the one before: a deployment made due after the first cycle
// gets its run no earlier than two intervals after the start.
TEST_F(DeploymentTest, SchedulerCyclesKeepTheirPace) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kInterval = std::chrono::milliseconds(400);
  auto make_due = [&](const std::string& name) {
    std::string reply = e("deployment_create",
                          R"({"name":")" + name + R"(","flow_name":"etl",)"
                          R"("schedule_interval_seconds":3600,"schedule_enabled":true})");
    ASSERT_FALSE(field(reply, "id").empty()) << reply;
  };
  // How long after `since` the deployment's run was seen; gives up at 10 s.
  auto run_seen_after = [&](const std::string& name, Clock::time_point since) {
    std::string sql = "SELECT count(*) FROM deployment_runs r JOIN deployments d ON "
                      "r.deployment_id = d.id WHERE d.name = '" + name + "'";
    for (int i = 0; i < 1000; ++i) {
      auto rows = query_strings(db, sql);
      // rows[0][0] is an optional string compared with "0"; a count is never NULL.
      if (!rows.empty() && rows[0][0] != "0") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Clock::now() - since;
  };

  make_due("first");
  // Timed from before the start, so the first bound holds only if the first cycle waits a full
  // interval.
  Clock::time_point started = Clock::now();
  ASSERT_TRUE(tarnvale_deployment_scheduler_start(e.h, kInterval.count(), 120));
  auto first = run_seen_after("first", started);
  // The second deployment becomes due only after the first cycle has run, so the earliest cycle
  // that can take it is the second, at two intervals.
  make_due("second");
  auto second = run_seen_after("second", started);
  tarnvale_deployment_scheduler_stop(e.h);

  EXPECT_GE(first, kInterval);
  EXPECT_GE(second, 2 * kInterval);
  EXPECT_LT(second, std::chrono::seconds(10)) << "no cycle ran";
}

}  // namespace
