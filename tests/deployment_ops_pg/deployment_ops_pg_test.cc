/*
 * Runs the PostgreSQL deployment-run operations against a live server. claim_next_run_pg, within
 * one transaction, records the worker's heartbeat, returns expired claims to SCHEDULED and then
 * claims the oldest eligible run. Alongside it come mark_run_started_pg, mark_run_finished_pg,
 * attach_flow_run_pg and deployment_run_json_pg, which turns a row into run JSON. The
 * PgDeployments fixture gives each test a new, randomly named schema filled by the project schema
 * script and drops it afterwards. Helpers plant deployments, pools and runs with fixed timestamps,
 * and the operations get a fixed now, so whole run JSON texts compare exactly.
 */
#include "deployment_ops_pg/deployment_ops_pg.h"

#include <gtest/gtest.h>

#include "support/time_at.h"
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/pg_schema.h"

namespace tarnvale {
namespace {

using pg::Client;
using tarnvale_test::pg_schema_sql;
using tarnvale_test::random_schema_name;
using pg::Params;

// The fixed now passed to the operations; with a 30 s lease it gives the 10:00:30 lease ends
// expected throughout.
const UtcTime kNow = at("2024-05-01T10:00:00+00:00");

// The run JSON of a CLAIMED planted run, as add_run writes it.
std::string claimed_json(const std::string& id, const std::string& deployment,
                         const std::string& created, const std::string& worker,
                         const std::string& lease, const std::string& updated) {
  // Keys appear in alphabetical order, the order json::write produces in these expectations.
  // resolved_parameters reads {"a":1,"b":2} although add_run stores '{"b":2, "a":1}', because the
  // stored text is parsed and written again.
  return "{\"created_at\":\"" + created + "\",\"deployment_id\":\"" +
         deployment +
         "\",\"error\":null,\"finished_at\":null,\"flow_run_id\":null,"
         "\"id\":\"" + id +
         "\",\"idempotency_key\":null,\"lease_until\":\"" + lease +
         "\",\"parent_deployment_run_id\":null,\"parent_flow_run_id\":null,"
         "\"parent_task_run_id\":null,\"requested_parameters\":{\"a\":1},"
         "\"resolved_parameters\":{\"a\":1,\"b\":2},\"started_at\":null,"
         "\"status\":\"CLAIMED\",\"updated_at\":\"" + updated +
         "\",\"worker_name\":\"" + worker + "\"}";
}

// Each test works in a schema of its own holding the four tables, so test
// processes running side by side never see each other's rows.
class PgDeployments : public ::testing::Test {
 protected:
  // TARNVALE_REQUIRE_PG("scram") comes before any connection is made. search_path is set on this
  // connection only, so unqualified table names in the script and in every operation resolve to
  // this test's schema. The script goes straight to libpq's PQexec, which accepts several
  // statements in one string. Its status is checked only after the result is freed, using the
  // message saved beforehand.
  void SetUp() override {
    TARNVALE_REQUIRE_PG("scram");
    auto c = Client::connect(tarnvale_test::pg_test_url("scram"));
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
    schema_ = random_schema_name();
    ASSERT_TRUE(client_->execute("CREATE SCHEMA " + schema_));
    ASSERT_TRUE(client_->execute("SET search_path TO " + schema_));
    std::string sql = pg_schema_sql();
    ASSERT_FALSE(sql.empty());
    PGresult* res = PQexec(client_->handle(), sql.c_str());
    ExecStatusType st = PQresultStatus(res);
    std::string msg = PQresultErrorMessage(res);
    PQclear(res);
    ASSERT_EQ(st, PGRES_COMMAND_OK) << msg;
  }

  // client_ is empty if SetUp stopped before connecting. An open transaction is rolled back first,
  // so the DROP runs on its own rather than inside whatever a failed test left open; CASCADE takes
  // the tables with the schema.
  void TearDown() override {
    if (client_ && !schema_.empty()) {
      if (client_->in_transaction()) (void)client_->rollback();
      (void)client_->execute("DROP SCHEMA " + schema_ + " CASCADE");
    }
  }

  // Another connection that sees the same tables.
  Client second_client() {
    // A separate session, needed for row locks and concurrent claims, given the same search_path
    // so it sees this test's tables. Failures are recorded with EXPECT because an ASSERT cannot be
    // used in a function that returns a value.
    auto c = Client::connect(tarnvale_test::pg_test_url("scram"));
    EXPECT_TRUE(c) << c.error();
    EXPECT_TRUE(c->execute("SET search_path TO " + schema_));
    return std::move(*c);
  }

  // The ASSERT ends only this helper, so the calling test goes on after a failed statement.
  void exec(const std::string& sql, const Params& params = {}) {
    auto r = client_->execute(sql, params);
    ASSERT_TRUE(r) << r.error();
  }

  // $1 serves as both id and name, and an absent pool or limit is bound as SQL NULL. Deployments
  // start unpaused with schedule_enabled 0.
  void add_deployment(const std::string& id, pg::Value pool = std::nullopt,
                      pg::Value limit = std::nullopt) {
    exec("INSERT INTO deployments(id,name,flow_name,default_parameters,paused,"
         "concurrency_limit,schedule_enabled,work_pool_id,created_at,"
         "updated_at) VALUES($1,$1,'flow','{}',0,$2,0,$3,"
         "'2024-01-01T00:00:00+00:00','2024-01-01T00:00:00+00:00')",
         {id, limit, pool});
  }

  void add_pool(const std::string& id, int paused) {
    exec("INSERT INTO work_pools(id,paused) VALUES($1,$2)",
         {id, std::to_string(paused)});
  }

  // created_at doubles as updated_at ($6), and the fixed parameter texts give every planted run
  // the same parameters.
  void add_run(const std::string& id, const std::string& deployment,
               const std::string& status, const std::string& created,
               pg::Value worker = std::nullopt,
               pg::Value lease = std::nullopt) {
    exec("INSERT INTO deployment_runs(id,deployment_id,status,"
         "requested_parameters,resolved_parameters,worker_name,lease_until,"
         "created_at,updated_at) VALUES($1,$2,$3,'{\"a\":1}',"
         "'{\"b\":2, \"a\":1}',$4,$5,$6,$6)",
         {id, deployment, status, worker, lease, created});
  }

  // The stored run as the JSON text the library builds from it.
  std::string run_json(const std::string& id) {
    // Reads the stored row and converts it the way the library does. Failures come back as text,
    // so a comparison shows them instead of stopping the test.
    auto row = client_->query_one(
        "SELECT * FROM deployment_runs WHERE id = $1", {id});
    if (!row) return "read failed: " + row.error();
    auto run = deployment_run_json_pg(*row);
    return run ? json::write(*run) : "json failed: " + run.error();
  }

  // "name|last_heartbeat|status|updated_at|work_pool_id" per worker.
  std::vector<std::string> workers() {
    // opt_text(i).value() expects each column to read as text. SQL NULL prints as "NULL", so a
    // worker with no pool ends in "|NULL".
    std::vector<std::string> out;
    auto rows = client_->query(
        "SELECT name,last_heartbeat,status,updated_at,work_pool_id FROM "
        "workers ORDER BY name");
    EXPECT_TRUE(rows) << rows.error();
    if (!rows) return out;
    for (const pg::Row& row : *rows) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        pg::Value v = row.opt_text(i).value();
        line += (i ? "|" : "") + v.value_or("NULL");
      }
      out.push_back(line);
    }
    return out;
  }

  // Renders a claim as the run's JSON, as "none" when nothing was claimable, or as "error: " plus
  // the message. On every path it checks that the claim left no transaction open.
  std::string claim_text(std::string_view worker, int64_t lease,
                         std::optional<std::string> pool = std::nullopt,
                         UtcTime now = kNow) {
    auto r = claim_next_run_pg(*client_, worker, lease, pool, now);
    EXPECT_FALSE(client_->in_transaction());
    if (!r) return "error: " + r.error();
    return *r ? json::write(**r) : "none";
  }

  // Empty until SetUp connects; TearDown tests it before use.
  std::optional<Client> client_;
  std::string schema_;
};

// ---- Claim ----------------------------------------------------------------

TEST_F(PgDeployments, ClaimTakesTheOldestRunAndRecordsTheWorker) {
  add_deployment("d1");
  add_run("r-new", "d1", "SCHEDULED", "2024-05-01T09:30:00+00:00");
  add_run("r-old", "d1", "SCHEDULED", "2024-05-01T09:00:00+00:00");

  std::string want =
      claimed_json("r-old", "d1", "2024-05-01T09:00:00+00:00", "w1",
                   "2024-05-01T10:00:30+00:00", "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(claim_text("w1", 30), want);
  EXPECT_EQ(run_json("r-old"), want);
  EXPECT_EQ(workers(),
            std::vector<std::string>{"w1|2024-05-01T10:00:00+00:00|ONLINE|"
                                     "2024-05-01T10:00:00+00:00|NULL"});

  // A second worker one second later gets the remaining run with every time shifted by that
  // second; a third finds none.
  EXPECT_EQ(claim_text("w2", 30, std::nullopt, at("2024-05-01T10:00:01Z")),
            claimed_json("r-new", "d1", "2024-05-01T09:30:00+00:00", "w2",
                         "2024-05-01T10:00:31+00:00",
                         "2024-05-01T10:00:01+00:00"));
  EXPECT_EQ(claim_text("w3", 30), "none");
}

// Leases below one second are raised to one, so 0 and -5 both end at 10:00:01. Each round plants a
// run and claims it at once. The earlier runs are already CLAIMED, so the claimed id is the new
// one: "r0", "r-5", "r1", "r3600".
TEST_F(PgDeployments, LeaseIsAtLeastOneSecond) {
  struct Case {
    int64_t lease_seconds;
    const char* lease_until;
  };
  const Case cases[] = {{0, "2024-05-01T10:00:01+00:00"},
                        {-5, "2024-05-01T10:00:01+00:00"},
                        {1, "2024-05-01T10:00:01+00:00"},
                        {3600, "2024-05-01T11:00:00+00:00"}};
  add_deployment("d1");
  for (const Case& c : cases) {
    std::string id = "r" + std::to_string(c.lease_seconds);
    add_run(id, "d1", "SCHEDULED", "2024-05-01T09:00:00+00:00");
    EXPECT_EQ(claim_text("w", c.lease_seconds),
              claimed_json(id, "d1", "2024-05-01T09:00:00+00:00", "w",
                           c.lease_until, "2024-05-01T10:00:00+00:00"))
        << c.lease_seconds;
  }
}

// now + INT64_MAX seconds leaves the date range, so the claim fails and its transaction is rolled
// back: the run stays SCHEDULED.
TEST_F(PgDeployments, LeaseBeyondTheDateRangeFailsAndRollsBack) {
  add_deployment("d1");
  add_run("r1", "d1", "SCHEDULED", "2024-05-01T09:00:00+00:00");
  EXPECT_EQ(claim_text("w", std::numeric_limits<int64_t>::max()),
            "error: lease end out of range");
  EXPECT_NE(run_json("r1").find("\"status\":\"SCHEDULED\""),
            std::string::npos);
  EXPECT_TRUE(workers().empty());  // the heartbeat went with the rollback
}

// Only gpu is added here. The default pool still needs its own work_pools row for its runs to be
// claimed, since deleting that row further down yields none. A claim without a pool serves only
// the default pool, so r-def is taken although r-gpu is older. The explicit default-process-pool
// claim then finds none only because r-def is already claimed, and "cpu" has no deployment.
TEST_F(PgDeployments, ClaimServesOnlyTheAskedPool) {
  add_pool("gpu", 0);
  add_deployment("d-gpu", std::string("gpu"));
  add_deployment("d-default", std::string("default-process-pool"));
  add_run("r-gpu", "d-gpu", "SCHEDULED", "2024-05-01T08:00:00+00:00");
  add_run("r-def", "d-default", "SCHEDULED", "2024-05-01T09:00:00+00:00");

  // No pool means the default pool, written out or stored as NULL.
  EXPECT_EQ(claim_text("w", 30),
            claimed_json("r-def", "d-default", "2024-05-01T09:00:00+00:00",
                         "w", "2024-05-01T10:00:30+00:00",
                         "2024-05-01T10:00:00+00:00"));
  EXPECT_EQ(claim_text("w", 30, "default-process-pool"), "none");
  EXPECT_EQ(claim_text("w", 30, "cpu"), "none");
  EXPECT_EQ(claim_text("w", 30, "gpu"),
            claimed_json("r-gpu", "d-gpu", "2024-05-01T08:00:00+00:00", "w",
                         "2024-05-01T10:00:30+00:00",
                         "2024-05-01T10:00:00+00:00"));

  // A heartbeat without pool keeps the stored one; with a pool replaces it.
  EXPECT_EQ(claim_text("w", 30), "none");
  EXPECT_EQ(workers(),
            std::vector<std::string>{"w|2024-05-01T10:00:00+00:00|ONLINE|"
                                     "2024-05-01T10:00:00+00:00|gpu"});
  // The stored pool is replaced even by a claim that finds nothing in that pool.
  EXPECT_EQ(claim_text("w", 30, "cpu"), "none");
  EXPECT_EQ(workers(),
            std::vector<std::string>{"w|2024-05-01T10:00:00+00:00|ONLINE|"
                                     "2024-05-01T10:00:00+00:00|cpu"});
}

// A deployment with a NULL work_pool_id is served when the claim names the default pool, just as
// when it names none.
TEST_F(PgDeployments, NullPoolDeploymentIsClaimedUnderTheDefaultPoolName) {
  add_deployment("d1");
  add_run("r1", "d1", "SCHEDULED", "2024-05-01T09:00:00+00:00");
  EXPECT_EQ(claim_text("w", 30, "default-process-pool"),
            claimed_json("r1", "d1", "2024-05-01T09:00:00+00:00", "w",
                         "2024-05-01T10:00:30+00:00",
                         "2024-05-01T10:00:00+00:00"));
}

// A paused pool hands out nothing. With the default pool's row deleted, its NULL-pool deployments
// hand out nothing either and r1 stays SCHEDULED, so a missing pool row does not count as an
// unpaused pool.
TEST_F(PgDeployments, PausedOrMissingPoolYieldsNone) {
  add_pool("gpu", 1);
  add_deployment("d-gpu", std::string("gpu"));
  add_deployment("d1");
  add_run("r-gpu", "d-gpu", "SCHEDULED", "2024-05-01T08:00:00+00:00");
  add_run("r1", "d1", "SCHEDULED", "2024-05-01T09:00:00+00:00");
  EXPECT_EQ(claim_text("w", 30, "gpu"), "none");

  exec("DELETE FROM work_pools WHERE id = 'default-process-pool'");
  EXPECT_EQ(claim_text("w", 30), "none");
  EXPECT_NE(run_json("r1").find("\"status\":\"SCHEDULED\""),
            std::string::npos);

  // A paused deployment still hands out its scheduled runs.
  exec("UPDATE work_pools SET paused = 0");
  // Only the pool's paused flag blocks a claim; the deployment's own paused column does not.
  exec("UPDATE deployments SET paused = 1");
  EXPECT_EQ(claim_text("w", 30, "gpu"),
            claimed_json("r-gpu", "d-gpu", "2024-05-01T08:00:00+00:00", "w",
                         "2024-05-01T10:00:30+00:00",
                         "2024-05-01T10:00:00+00:00"));
}

// The only pool is paused, so no run is claimable, yet the call still commits its heartbeat and
// its reclaim. A CLAIMED run whose lease ended before now goes back to SCHEDULED, with worker_name
// and lease_until cleared and updated_at set to now.
TEST_F(PgDeployments, ClaimWithNothingToClaimCommitsHeartbeatAndReclaim) {
  add_pool("gpu", 1);
  add_deployment("d-gpu", std::string("gpu"));
  add_run("expired", "d-gpu", "CLAIMED", "2024-05-01T08:00:00+00:00",
          std::string("old"), std::string("2024-05-01T09:59:59+00:00"));
  add_run("at-now", "d-gpu", "CLAIMED", "2024-05-01T08:00:00+00:00",
          std::string("old"), std::string("2024-05-01T10:00:00+00:00"));
  add_run("running", "d-gpu", "RUNNING", "2024-05-01T08:00:00+00:00",
          std::string("old"), std::string("2024-05-01T09:00:00+00:00"));

  EXPECT_EQ(claim_text("w", 30, "gpu"), "none");

  EXPECT_EQ(run_json("expired"),
            "{\"created_at\":\"2024-05-01T08:00:00+00:00\",\"deployment_id\":"
            "\"d-gpu\",\"error\":null,\"finished_at\":null,\"flow_run_id\":"
            "null,\"id\":\"expired\",\"idempotency_key\":null,\"lease_until\":"
            "null,\"parent_deployment_run_id\":null,\"parent_flow_run_id\":"
            "null,\"parent_task_run_id\":null,\"requested_parameters\":{\"a\":"
            "1},\"resolved_parameters\":{\"a\":1,\"b\":2},\"started_at\":null,"
            "\"status\":\"SCHEDULED\",\"updated_at\":\"2024-05-01T10:00:00+00:"
            "00\",\"worker_name\":null}");
  // A lease ending exactly now is still held; RUNNING runs are never
  // reclaimed.
  EXPECT_NE(run_json("at-now").find("\"status\":\"CLAIMED\""),
            std::string::npos);
  EXPECT_NE(run_json("running").find("\"status\":\"RUNNING\""),
            std::string::npos);
  EXPECT_EQ(workers(),
            std::vector<std::string>{"w|2024-05-01T10:00:00+00:00|ONLINE|"
                                     "2024-05-01T10:00:00+00:00|gpu"});
}

// r1's lease ended at 09:00, so the reclaim inside the same call returns it first. With no active
// run left, the limit of 1 is free, and the candidate search by created_at picks r1 (08:00) again
// before r2 (09:00).
TEST_F(PgDeployments, ExpiredClaimIsReclaimedAndClaimedInTheSameCall) {
  add_deployment("d1", std::nullopt, std::string("1"));
  add_run("r1", "d1", "CLAIMED", "2024-05-01T08:00:00+00:00",
          std::string("gone"), std::string("2024-05-01T09:00:00+00:00"));
  add_run("r2", "d1", "SCHEDULED", "2024-05-01T09:00:00+00:00");
  // The limit of 1 is free again once the expired claim is returned, and
  // the returned run is the older one.
  EXPECT_EQ(claim_text("w", 30),
            claimed_json("r1", "d1", "2024-05-01T08:00:00+00:00", "w",
                         "2024-05-01T10:00:30+00:00",
                         "2024-05-01T10:00:00+00:00"));
}

// Only CLAIMED and RUNNING runs count against the limit; SCHEDULED, COMPLETED and CANCELLED runs
// do not. A limit of 0 or below blocks every claim. Each case has its own pool and deployment and
// claims in that pool, so one case's runs never affect another.
TEST_F(PgDeployments, ConcurrencyLimitCountsClaimedAndRunningRuns) {
  struct Case {
    const char* name;
    pg::Value limit;
    std::vector<const char*> active;  // statuses of the other runs
    bool claimable;
  };
  const Case cases[] = {
      {"no limit", std::nullopt, {"CLAIMED", "RUNNING"}, true},
      {"limit 2, two active", std::string("2"), {"CLAIMED", "RUNNING"}, false},
      {"limit 2, one active", std::string("2"), {"RUNNING"}, true},
      {"limit 1, others scheduled or done", std::string("1"),
       {"SCHEDULED", "COMPLETED", "CANCELLED"}, true},
      {"limit 0", std::string("0"), {}, false},
      {"limit -1", std::string("-1"), {}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string dep = "d" + std::to_string(n++);
    std::string pool = "pool-" + dep;
    add_pool(pool, 0);
    add_deployment(dep, pool, c.limit);
    int k = 0;
    for (const char* status : c.active) {
      // Newer than the candidate, and leases far in the future.
      add_run(dep + "-other" + std::to_string(k++), dep, status,
              "2024-05-01T09:30:00+00:00", std::string("x"),
              std::string("2030-01-01T00:00:00+00:00"));
    }
    // The candidate is planted last but created earliest, so when claimable it is the run
    // returned. The other runs' far-off leases keep them out of the reclaim.
    add_run(dep + "-r", dep, "SCHEDULED", "2024-05-01T09:00:00+00:00");
    std::string want =
        c.claimable
            ? claimed_json(dep + "-r", dep, "2024-05-01T09:00:00+00:00", "w",
                           "2024-05-01T10:00:30+00:00",
                           "2024-05-01T10:00:00+00:00")
            : "none";
    EXPECT_EQ(claim_text("w", 30, pool), want) << c.name;
  }
}

// The expected error is only a prefix of the server message; rfind(prefix, 0) == 0 checks that err
// starts with it.
TEST_F(PgDeployments, ServerErrorRollsTheClaimBack) {
  add_deployment("d1");
  add_run("expired", "d1", "CLAIMED", "2024-05-01T08:00:00+00:00",
          std::string("old"), std::string("2024-05-01T09:00:00+00:00"));
  exec("DROP TABLE work_pools");
  std::string err = claim_text("w", 30);
  EXPECT_EQ(err.rfind("error: ERROR:  relation \"work_pools\" does not exist",
                      0),
            0u)
      << err;
  // Neither the heartbeat nor the reclaim of the failed call stayed.
  EXPECT_TRUE(workers().empty());
  EXPECT_NE(run_json("expired").find("\"status\":\"CLAIMED\""),
            std::string::npos);
}

// The error is the whole server message as the client reports it, LINE excerpt and caret included,
// with no prefix added. The failing statement is the reclaim's UPDATE, so the heartbeat on workers
// ran before it and went with the rollback. mark_run_started_pg reports its own UPDATE the same
// way.
TEST_F(PgDeployments, ServerErrorTextIsTheClientsDisplayText) {
  exec("DROP TABLE deployment_runs");
  EXPECT_EQ(claim_text("w", 30),
            "error: ERROR:  relation \"deployment_runs\" does not exist\n"
            "LINE 1: UPDATE deployment_runs SET status = 'SCHEDULED', "
            "worker_name...\n"
            "               ^");
  EXPECT_TRUE(workers().empty());

  auto st = mark_run_started_pg(*client_, "r1", kNow);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "ERROR:  relation \"deployment_runs\" does not exist\n"
            "LINE 1: UPDATE deployment_runs SET status = 'RUNNING', "
            "started_at = ...\n"
            "               ^");
}

// Another session holds r1 through FOR UPDATE inside an open transaction. The claim passes over
// the locked row and takes r2 although r1 is older, and a further claim finds none instead of
// waiting. After the other session rolls back, r1 can be claimed again.
TEST_F(PgDeployments, ClaimPassesOverARowAnotherTransactionHolds) {
  add_deployment("d1");
  add_run("r1", "d1", "SCHEDULED", "2024-05-01T08:00:00+00:00");
  add_run("r2", "d1", "SCHEDULED", "2024-05-01T09:00:00+00:00");
  // Waiting for the lock instead of skipping would end in this error.
  exec("SET statement_timeout = '10s'");

  Client other = second_client();
  ASSERT_TRUE(other.begin());
  auto locked = other.query(
      "SELECT id FROM deployment_runs WHERE id = 'r1' FOR UPDATE");
  ASSERT_TRUE(locked) << locked.error();

  EXPECT_EQ(claim_text("w", 30),
            claimed_json("r2", "d1", "2024-05-01T09:00:00+00:00", "w",
                         "2024-05-01T10:00:30+00:00",
                         "2024-05-01T10:00:00+00:00"));
  EXPECT_EQ(claim_text("w", 30), "none");

  ASSERT_TRUE(other.rollback());
  EXPECT_EQ(claim_text("w", 30),
            claimed_json("r1", "d1", "2024-05-01T08:00:00+00:00", "w",
                         "2024-05-01T10:00:30+00:00",
                         "2024-05-01T10:00:00+00:00"));
}

// Four sessions claim from the same 40 runs side by side, and each claim must come back as its own
// worker's run. Afterwards the claimed ids total 40, all distinct, and the table holds 40 CLAIMED
// rows, so no run went to two workers and none was lost.
TEST_F(PgDeployments, ConcurrentClaimsNeverShareARun) {
  constexpr int kRuns = 40;
  constexpr int kWorkers = 4;
  add_deployment("d1");
  for (int i = 0; i < kRuns; ++i) {
    char created[64];
    // Minutes 00 to 39 give each run its own created_at.
    std::snprintf(created, sizeof created, "2024-05-01T09:%02d:00+00:00", i);
    add_run("r" + std::to_string(i), "d1", "SCHEDULED", created);
  }

  std::vector<Client> clients;
  for (int w = 0; w < kWorkers; ++w) clients.push_back(second_client());
  std::vector<std::vector<std::string>> claimed(kWorkers);
  std::vector<std::string> errors(kWorkers);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    // Each thread writes only its own slot of claimed and errors, and the main thread reads them
    // after join, so no lock is needed.
    threads.emplace_back([&, w] {
      std::string name = "w" + std::to_string(w);
      // Bounded: every round claims a run or ends the loop.
      for (int round = 0; round <= kRuns; ++round) {
        // Claims here use the wall clock. The 60 s lease is the one each claim is given while the
        // workers run.
        auto r = claim_next_run_pg(clients[w], name, 60, std::nullopt);
        if (!r) {
          errors[w] = r.error();
          return;
        }
        if (!*r) return;
        const json::Value* id = (*r)->find("id");
        const json::Value* worker = (*r)->find("worker_name");
        if (id == nullptr || !id->is_string() || worker == nullptr ||
            *worker != json::Value(name)) {
          errors[w] = "bad run: " + json::write(**r);
          return;
        }
        claimed[w].push_back(*id->as_string());
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::multiset<std::string> all;
  for (int w = 0; w < kWorkers; ++w) {
    EXPECT_EQ(errors[w], "") << "worker " << w;
    all.insert(claimed[w].begin(), claimed[w].end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kRuns));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(),
            static_cast<size_t>(kRuns));
  auto rows = client_->query(
      "SELECT COUNT(*) FROM deployment_runs WHERE status = 'CLAIMED'");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)[0].text(size_t{0}).value(), std::to_string(kRuns));
}

// Without a now argument the claim stamps the current time. The bounds are widened to whole
// seconds, before rounded down and after one second up, so the checks hold however the stored text
// treats the fraction. lease_until must sit in the same bracket moved 30 s on.
TEST_F(PgDeployments, WallClockClaimStampsTheCurrentTime) {
  add_deployment("d1");
  add_run("r1", "d1", "SCHEDULED", "2024-05-01T09:00:00+00:00");
  UtcTime before{utc_now().secs, 0};
  auto r = claim_next_run_pg(*client_, "w", 30, std::nullopt);
  UtcTime after{utc_now().secs + 1, 0};
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  UtcTime updated = parse_rfc3339(*(*r)->find("updated_at")->as_string()).value();
  UtcTime lease = parse_rfc3339(*(*r)->find("lease_until")->as_string()).value();
  EXPECT_LE(before, updated);
  EXPECT_LE(updated, after);
  EXPECT_LE(*add_seconds(before, 30), lease);
  EXPECT_LE(lease, *add_seconds(after, 30));
}

// ---- Start, finish, attach -------------------------------------------------

TEST_F(PgDeployments, MarkStartedKeepsWorkerAndLease) {
  // Starting sets RUNNING, with started_at and updated_at set to now, and leaves worker_name and
  // lease_until as the claim wrote them.
  add_deployment("d1");
  add_run("r1", "d1", "CLAIMED", "2024-05-01T09:00:00+00:00",
          std::string("w"), std::string("2024-05-01T10:00:30+00:00"));
  ASSERT_TRUE(mark_run_started_pg(*client_, "r1", kNow));
  std::string want =
      "{\"created_at\":\"2024-05-01T09:00:00+00:00\",\"deployment_id\":\"d1\","
      "\"error\":null,\"finished_at\":null,\"flow_run_id\":null,\"id\":\"r1\","
      "\"idempotency_key\":null,\"lease_until\":\"2024-05-01T10:00:30+00:00\","
      "\"parent_deployment_run_id\":null,\"parent_flow_run_id\":null,"
      "\"parent_task_run_id\":null,\"requested_parameters\":{\"a\":1},"
      "\"resolved_parameters\":{\"a\":1,\"b\":2},\"started_at\":\"2024-05-01T"
      "10:00:00+00:00\",\"status\":\"RUNNING\",\"updated_at\":\"2024-05-01T10:"
      "00:00+00:00\",\"worker_name\":\"w\"}";
  EXPECT_EQ(run_json("r1"), want);

  // Any status becomes RUNNING again, with a fresh started_at.
  exec("UPDATE deployment_runs SET status = 'COMPLETED'");
  // From any status, here COMPLETED, the run goes to RUNNING with a new started_at, written with
  // milliseconds (.500).
  ASSERT_TRUE(mark_run_started_pg(*client_, "r1", at("2024-05-01T11:00:00.5Z")));
  EXPECT_NE(run_json("r1").find("\"started_at\":\"2024-05-01T11:00:00.500+00:"
                                "00\",\"status\":\"RUNNING\""),
            std::string::npos);

  // An unknown run id is not an error, with a fixed time or the wall clock, and no transaction
  // stays open.
  EXPECT_TRUE(mark_run_started_pg(*client_, "no-such-run", kNow));
  EXPECT_TRUE(mark_run_started_pg(*client_, "no-such-run"));
  EXPECT_FALSE(client_->in_transaction());
}

// status is stored verbatim, even "done, sort of". error and flow_run_id come from the arguments,
// lease_until is cleared and worker_name kept. started_at stays NULL because the run was planted
// RUNNING without one.
TEST_F(PgDeployments, MarkFinishedStoresStatusAsGivenAndClearsTheLease) {
  add_deployment("d1");
  add_run("r1", "d1", "RUNNING", "2024-05-01T09:00:00+00:00",
          std::string("w"), std::string("2024-05-01T10:00:30+00:00"));
  // Attaching fr-1 first shows that a flow run id passed to finish replaces an attached one.
  ASSERT_TRUE(attach_flow_run_pg(*client_, "r1", "fr-1", kNow));

  ASSERT_TRUE(mark_run_finished_pg(*client_, "r1", "done, sort of",
                                   std::string("fr-2"), std::string("boom"),
                                   at("2024-05-01T10:05:00Z")));
  EXPECT_EQ(run_json("r1"),
            "{\"created_at\":\"2024-05-01T09:00:00+00:00\",\"deployment_id\":"
            "\"d1\",\"error\":\"boom\",\"finished_at\":\"2024-05-01T10:05:00+"
            "00:00\",\"flow_run_id\":\"fr-2\",\"id\":\"r1\",\"idempotency_key\":"
            "null,\"lease_until\":null,\"parent_deployment_run_id\":null,"
            "\"parent_flow_run_id\":null,\"parent_task_run_id\":null,"
            "\"requested_parameters\":{\"a\":1},\"resolved_parameters\":{\"a\":"
            "1,\"b\":2},\"started_at\":null,\"status\":\"done, sort of\","
            "\"updated_at\":\"2024-05-01T10:05:00+00:00\",\"worker_name\":\"w\"}");

  // Without an error it becomes NULL; without a flow run id the attached
  // one stays.
  ASSERT_TRUE(mark_run_finished_pg(*client_, "r1", "COMPLETED", std::nullopt,
                                   std::nullopt, at("2024-05-01T10:06:00Z")));
  std::string run = run_json("r1");
  EXPECT_NE(run.find("\"error\":null,\"finished_at\":\"2024-05-01T10:06:00+00:"
                     "00\",\"flow_run_id\":\"fr-2\""),
            std::string::npos)
      << run;
  EXPECT_NE(run.find("\"status\":\"COMPLETED\""), std::string::npos);

  // An unknown id succeeds here too, this time in the wall-clock form.
  EXPECT_TRUE(mark_run_finished_pg(*client_, "no-such-run", "FAILED",
                                   std::nullopt, std::nullopt));
}

TEST_F(PgDeployments, AttachSetsTheFlowRunOnlyOnce) {
  add_deployment("d1");
  add_run("r1", "d1", "RUNNING", "2024-05-01T09:00:00+00:00");
  // flow_run_id (NULL shown as "NULL") and updated_at as one string.
  auto flow_and_updated = [&] {
    auto row = client_->query_one(
        "SELECT flow_run_id, updated_at FROM deployment_runs WHERE id = 'r1'");
    if (!row) return row.error();
    return row->opt_text("flow_run_id").value().value_or("NULL") + " " +
           row->text("updated_at").value();
  };

  ASSERT_TRUE(attach_flow_run_pg(*client_, "r1", "fr-1", kNow));
  EXPECT_EQ(flow_and_updated(), "fr-1 2024-05-01T10:00:00+00:00");
  // The same flow run again refreshes updated_at; another changes nothing.
  ASSERT_TRUE(attach_flow_run_pg(*client_, "r1", "fr-1",
                                 at("2024-05-01T10:01:00Z")));
  EXPECT_EQ(flow_and_updated(), "fr-1 2024-05-01T10:01:00+00:00");
  ASSERT_TRUE(attach_flow_run_pg(*client_, "r1", "fr-2",
                                 at("2024-05-01T10:02:00Z")));
  EXPECT_EQ(flow_and_updated(), "fr-1 2024-05-01T10:01:00+00:00");

  // An unknown run id is accepted without an error.
  EXPECT_TRUE(attach_flow_run_pg(*client_, "no-such-run", "fr-1"));
}

// A text shaped like SQL is stored verbatim as the status, and run_json can still read the table
// afterwards.
TEST_F(PgDeployments, ValuesAreBoundNotSpliced) {
  add_deployment("d1");
  add_run("r1", "d1", "RUNNING", "2024-05-01T09:00:00+00:00");
  const std::string evil = "x'); DROP TABLE deployment_runs; --";
  ASSERT_TRUE(attach_flow_run_pg(*client_, "r1", evil, kNow));
  ASSERT_TRUE(mark_run_finished_pg(*client_, "r1", evil, evil, evil, kNow));
  std::string run = run_json("r1");
  EXPECT_NE(run.find("\"status\":\"x'); DROP TABLE deployment_runs; --\""),
            std::string::npos)
      << run;
}

// ---- Prepared statements ----------------------------------------------------

// Each statement is parsed and planned once per connection and then run by
// name: the connection holds one prepared statement per statement used,
// and their plan counts add up to the statements run.
TEST_F(PgDeployments, StatementsArePreparedOncePerConnection) {
  // pg_prepared_statements lists only this session's statements. 9 + 4 + 5 executions come to 18,
  // spread over eight statements: heartbeat, reclaim, candidate, claim, read back, start, attach,
  // finish.
  add_deployment("d1");
  add_run("r1", "d1", "SCHEDULED", "2024-05-01T09:00:00+00:00");
  add_run("r2", "d1", "SCHEDULED", "2024-05-01T09:30:00+00:00");
  ASSERT_NE(claim_text("w", 30), "none");
  ASSERT_NE(claim_text("w", 30), "none");
  ASSERT_EQ(claim_text("w", 30), "none");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(mark_run_started_pg(*client_, "r1", kNow));
    ASSERT_TRUE(attach_flow_run_pg(*client_, "r2", "fr", kNow));
  }
  ASSERT_TRUE(mark_run_finished_pg(*client_, "r1", "COMPLETED", std::nullopt,
                                   std::nullopt, kNow));

  // Three claims run heartbeat, reclaim and candidate; two of them claim
  // and read back; then two starts, two attaches and one finish.
  auto row = client_->query_one(
      "SELECT count(*)::text || ' statements, ' || "
      "COALESCE(sum(generic_plans + custom_plans), 0)::text || ' runs' "
      "FROM pg_prepared_statements");
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->text(0).value(), "8 statements, 18 runs");
}

// A host that alters a table between two claims changes the result type of
// a statement prepared before: the claim prepares it again and goes on.
TEST_F(PgDeployments, ClaimsGoOnWhenTheHostAltersATable) {
  // The claim made before the loop has already prepared the claim statements, so each ALTER hits
  // statements prepared earlier. Each round plants a run, alters a table, claims the run and
  // starts it, so mark_run_started_pg's statement also meets the altered tables.
  const char* alters[] = {
      // The read back's result type.
      "ALTER TABLE deployment_runs ALTER COLUMN requested_parameters TYPE varchar(1000)",
      // The candidate's and the read back's.
      "ALTER TABLE deployment_runs ALTER COLUMN id TYPE varchar(100)",
      // No result type changes: plans are made again silently.
      "ALTER TABLE deployment_runs ADD COLUMN note text",
      "ALTER TABLE workers ALTER COLUMN status TYPE varchar(20)",
  };
  add_deployment("d1");
  add_run("r-first", "d1", "SCHEDULED", "2024-05-01T08:00:00+00:00");
  ASSERT_NE(claim_text("w", 30), "none");
  int n = 0;
  for (const char* alter : alters) {
    SCOPED_TRACE(alter);
    std::string id = "r" + std::to_string(n++);
    add_run(id, "d1", "SCHEDULED", "2024-05-01T09:00:00+00:00");
    exec(alter);
    EXPECT_EQ(claim_text("w", 30),
              claimed_json(id, "d1", "2024-05-01T09:00:00+00:00", "w",
                           "2024-05-01T10:00:30+00:00", "2024-05-01T10:00:00+00:00"));
    EXPECT_TRUE(mark_run_started_pg(*client_, id, kNow));
    EXPECT_NE(run_json(id).find("\"status\":\"RUNNING\""), std::string::npos);
  }
  // Every claim's heartbeat rewrote the same worker row with kNow, and no pool was ever named, so
  // one row with a NULL pool remains.
  EXPECT_EQ(workers(), std::vector<std::string>{"w|2024-05-01T10:00:00+00:00|ONLINE|"
                                                "2024-05-01T10:00:00+00:00|NULL"});
}

// ---- Rows as DeploymentRun --------------------------------------------------

TEST_F(PgDeployments, RunJsonParsesParametersAndIgnoresColumnOrder) {
  // Parameters that fail to parse as JSON, like the truncated '{"a":', come out as {}, while '
  // [1,2] ' parses to an array. Columns are found by name, so the reversed SELECT gives the usual
  // JSON, and timestamps pass through as their stored text ('c', 'u').
  add_deployment("d1");
  exec("INSERT INTO deployment_runs(id,deployment_id,status,"
       "requested_parameters,resolved_parameters,idempotency_key,"
       "parent_flow_run_id,parent_task_run_id,parent_deployment_run_id,"
       "created_at,updated_at) VALUES('r1','d1','SCHEDULED','{\"a\":',"
       "' [1,2] ','key','pf','pt','pd','c','u')");
  auto row = client_->query_one(
      "SELECT finished_at,started_at,updated_at,created_at,"
      "parent_deployment_run_id,parent_task_run_id,parent_flow_run_id,error,"
      "flow_run_id,lease_until,worker_name,idempotency_key,"
      "resolved_parameters,requested_parameters,status,deployment_id,id "
      "FROM deployment_runs");
  ASSERT_TRUE(row) << row.error();
  auto run = deployment_run_json_pg(*row);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(json::write(*run),
            "{\"created_at\":\"c\",\"deployment_id\":\"d1\",\"error\":null,"
            "\"finished_at\":null,\"flow_run_id\":null,\"id\":\"r1\","
            "\"idempotency_key\":\"key\",\"lease_until\":null,"
            "\"parent_deployment_run_id\":\"pd\",\"parent_flow_run_id\":\"pf\","
            "\"parent_task_run_id\":\"pt\",\"requested_parameters\":{},"
            "\"resolved_parameters\":[1,2],\"started_at\":null,\"status\":"
            "\"SCHEDULED\",\"updated_at\":\"u\",\"worker_name\":null}");
}

TEST_F(PgDeployments, RunJsonFailsOnNullOrMissingRequiredColumn) {
  // A NULL in requested_parameters is an error naming its position in SELECT * (index 3) and its
  // column. A row read without the status column fails with "column not found: status".
  add_deployment("d1");
  exec("INSERT INTO deployment_runs(id,deployment_id,status,"
       "requested_parameters,resolved_parameters,created_at,updated_at) "
       "VALUES('r1','d1','SCHEDULED',NULL,'{}','c','u')");
  auto row = client_->query_one("SELECT * FROM deployment_runs");
  ASSERT_TRUE(row) << row.error();
  auto run = deployment_run_json_pg(*row);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(),
            "unexpected NULL at index: 3, name: requested_parameters");

  exec("UPDATE deployment_runs SET requested_parameters = '{}'");
  row = client_->query_one(
      "SELECT id,deployment_id,requested_parameters,resolved_parameters "
      "FROM deployment_runs");
  ASSERT_TRUE(row) << row.error();
  run = deployment_run_json_pg(*row);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "column not found: status");
}

}  // namespace
}  // namespace tarnvale
