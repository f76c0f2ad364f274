// Claims, heartbeats, lease reclaim and reaping on a real SQLite file, and
// two connections claiming from one file at once.
#include "deployment_ops/claim.h"

#include <gtest/gtest.h>

#include "support/time_at.h"

#include "deployment_ops/db_fixture.h"

#include <algorithm>
#include <climits>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

namespace tarnvale {
namespace {

using tarnvale_test::Row;

// The 250 ms fraction lets tests see that timestamps and lease ends keep milliseconds; kNowText is
// the stored form of kNow.
const UtcTime kNow = at("2030-01-02T10:15:30.250Z");
const std::string kNowText = "2030-01-02T10:15:30.250+00:00";
// A fixed created_at for runs set up as already CLAIMED or RUNNING.
constexpr std::string_view kOld = "2029-12-31T00:00:00+00:00";

// Returns a marker instead of dereferencing null when the key is missing or not a string, so a
// mismatch prints readably.
std::string text_of(const json::Value& run, std::string_view key) {
  const json::Value* v = run.find(key);
  return v != nullptr && v->as_string() ? *v->as_string() : "<not a string>";
}

class ClaimTest : public DeploymentDbTest {
 protected:
  // Values are SQL literals.
  void add_deployment(std::string_view id, std::string_view pool = "NULL",
                      std::string_view limit = "NULL", std::string_view paused = "0") {
    // Arguments are spliced in unquoted, so callers pass "'gpu'" for a string and "NULL" for none.
    // The name is "n-" plus the id, and schedule_enabled is always 0.
    sql("INSERT INTO deployments (id,name,flow_name,default_parameters,paused,"
        "concurrency_limit,schedule_enabled,work_pool_id,created_at,updated_at) VALUES ('" +
        std::string(id) + "','n-" + std::string(id) + "','f','{}'," + std::string(paused) +
        "," + std::string(limit) + ",0," + std::string(pool) + ",'t','t')");
  }

  void add_run(std::string_view id, std::string_view deployment_id,
               std::string_view status = "SCHEDULED",
               std::string_view created_at = "2030-01-01T00:00:00+00:00",
               std::string_view lease_until = "NULL", std::string_view worker = "NULL") {
    // id, deployment_id, status and created_at are quoted here. worker and lease_until are raw
    // literals so that they can be NULL.
    sql("INSERT INTO deployment_runs (id,deployment_id,status,requested_parameters,"
        "resolved_parameters,worker_name,lease_until,created_at,updated_at) VALUES ('" +
        std::string(id) + "','" + std::string(deployment_id) + "','" + std::string(status) +
        "','{}','{}'," + std::string(worker) + "," + std::string(lease_until) + ",'" +
        std::string(created_at) + "','u')");
  }

  // The claimed run's id, "" for none, "error: <text>" for an error.
  std::string claim_id(std::string_view worker, std::optional<std::string> pool = std::nullopt,
                       int64_t lease = 30, UtcTime now = kNow) {
    // Three outcomes: an error, no run, or the claimed run as JSON.
    auto run = claim_next_run(conn_, worker, lease, pool, now);
    if (!run) return "error: " + run.error();
    return *run ? text_of(**run, "id") : "";
  }

  std::vector<Row> rows(std::string_view query) {
    // Each cell is an optional string, with nullopt for SQL NULL.
    return tarnvale_test::query_strings(db_, query);
  }

};

TEST_F(ClaimTest, ClaimsTheOldestRunUnderALease) {
  add_deployment("d1");
  add_run("r-new", "d1", "SCHEDULED", "2030-01-02T00:00:00+00:00");
  add_run("r-old", "d1", "SCHEDULED", "2030-01-01T00:00:00+00:00");

  // Of two SCHEDULED runs, the one with the earlier created_at is taken, whatever the insertion
  // order.
  auto run = claim_next_run(conn_, "w1", 30, std::nullopt, kNow);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(*run);
  EXPECT_EQ(text_of(**run, "id"), "r-old");
  EXPECT_EQ(text_of(**run, "status"), "CLAIMED");
  EXPECT_EQ(text_of(**run, "worker_name"), "w1");
  // The lease runs from now with milliseconds kept: 10:15:30.250 plus 30 s gives 10:16:00.250.
  EXPECT_EQ(text_of(**run, "lease_until"), "2030-01-02T10:16:00.250+00:00");
  EXPECT_EQ(text_of(**run, "updated_at"), kNowText);
  EXPECT_EQ(json::write(*(*run)->find("resolved_parameters")), "{}");
  // A successful claim leaves no transaction open.
  EXPECT_FALSE(conn_.in_transaction());

  EXPECT_EQ(claim_id("w2"), "r-new");
  // Both runs now hold running leases, so a third call answers no run rather than an error.
  EXPECT_EQ(claim_id("w2"), "");
}

TEST_F(ClaimTest, LeaseIsAtLeastOneSecond) {
  add_deployment("d1");
  // Leases below one second, down to INT64_MIN, are raised to one second. So 0 and -5 end at
  // 10:15:31.250, the same as 1, and 86400 ends at the same time the next day.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "2030-01-02T10:15:31.250+00:00"},
      {-5, "2030-01-02T10:15:31.250+00:00"},
      {INT64_MIN, "2030-01-02T10:15:31.250+00:00"},
      {1, "2030-01-02T10:15:31.250+00:00"},
      {30, "2030-01-02T10:16:00.250+00:00"},
      {86400, "2030-01-03T10:15:30.250+00:00"},
  };
  for (const auto& [lease, end] : cases) {
    // Each case starts from a fresh run, because the previous case left its run CLAIMED.
    sql("DELETE FROM deployment_runs");
    add_run("r", "d1");
    auto run = claim_next_run(conn_, "w", lease, std::nullopt, kNow);
    ASSERT_TRUE(run && *run) << lease;
    EXPECT_EQ(text_of(**run, "lease_until"), end) << lease;
  }
}

TEST_F(ClaimTest, LeaseEndPastTheDateRangeFailsAndRollsBack) {
  add_deployment("d1");
  add_run("r", "d1");
  // This lease ended before kNow, so each failed call has reclaimed it before failing.
  add_run("expired", "d1", "CLAIMED", kOld, "'2030-01-01T00:00:00+00:00'", "'w-old'");
  // Each of these leases puts the end past the representable dates, and the call fails with "lease
  // end out of range".
  for (int64_t lease : {INT64_MAX, int64_t{9223372036854775}, int64_t{253402300799}}) {
    auto run = claim_next_run(conn_, "w1", lease, std::nullopt, kNow);
    ASSERT_FALSE(run) << lease;
    EXPECT_EQ(run.error(), "lease end out of range");
  }
  EXPECT_FALSE(conn_.in_transaction());
  // Neither the heartbeat nor the reclaim of the failed calls stayed.
  EXPECT_TRUE(rows("SELECT name FROM workers").empty());
  EXPECT_EQ(rows("SELECT id, status, worker_name FROM deployment_runs ORDER BY id"),
            (std::vector<Row>{{"expired", "CLAIMED", "w-old"}, {"r", "SCHEDULED", std::nullopt}}));
}

// Deployment d1's pool 'closed' has no work_pools row and the worker asks for p1, so nothing is
// claimable. The heartbeat and the reclaim are still committed.
TEST_F(ClaimTest, EmptyClaimStillCommitsHeartbeatAndReclaim) {
  add_deployment("d1", "'closed'");
  add_run("expired", "d1", "CLAIMED", kOld, "'2030-01-01T00:00:00+00:00'", "'w-old'");
  EXPECT_EQ(claim_id("w1", "p1"), "");
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(rows("SELECT name, last_heartbeat, status, updated_at, work_pool_id FROM workers"),
            (std::vector<Row>{{"w1", kNowText, "ONLINE", kNowText, "p1"}}));
  // The reclaimed run is SCHEDULED again, with worker and lease cleared and updated_at set to now.
  EXPECT_EQ(rows("SELECT status, worker_name, lease_until, updated_at FROM deployment_runs"),
            (std::vector<Row>{{"SCHEDULED", std::nullopt, std::nullopt, kNowText}}));
}

TEST_F(ClaimTest, GuardedUpdateThatChangesNothingAnswersNone) {
  add_deployment("d1");
  add_run("r", "d1");
  // The host's trigger drops the claim's update: the run stays SCHEDULED.
  sql("CREATE TRIGGER keep_scheduled BEFORE UPDATE OF status ON deployment_runs "
      "WHEN NEW.status = 'CLAIMED' BEGIN SELECT RAISE(IGNORE); END");
  EXPECT_EQ(claim_id("w1"), "");
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(rows("SELECT name, status FROM workers"), (std::vector<Row>{{"w1", "ONLINE"}}));
  EXPECT_EQ(rows("SELECT status FROM deployment_runs"), (std::vector<Row>{{"SCHEDULED"}}));
}

TEST_F(ClaimTest, ExpiredClaimIsReclaimedAndClaimableInTheSameCall) {
  add_deployment("d1");
  // The lease ended one millisecond before kNow, so the call's own reclaim frees the run and the
  // claim then gives it to w2.
  add_run("r", "d1", "CLAIMED", kOld, "'2030-01-02T10:15:30.249+00:00'", "'w-old'");
  EXPECT_EQ(claim_id("w2"), "r");
  EXPECT_EQ(rows("SELECT status, worker_name, lease_until FROM deployment_runs"),
            (std::vector<Row>{{"CLAIMED", "w2", "2030-01-02T10:16:00.250+00:00"}}));
}

TEST_F(ClaimTest, ReclaimTakesBackOnlyClaimsWhoseLeaseEndedBeforeNow) {
  add_deployment("d1");
  add_run("at-now", "d1", "CLAIMED", kOld, "'" + kNowText + "'", "'w'");
  add_run("before", "d1", "CLAIMED", kOld, "'2030-01-02T10:15:30.249+00:00'", "'w'");
  add_run("running", "d1", "RUNNING", kOld, "'2030-01-01T00:00:00+00:00'", "'w'");
  add_run("no-lease", "d1", "CLAIMED", kOld, "NULL", "'w'");
  // Only "before" qualifies. A lease ending exactly at now is still held, and RUNNING runs and
  // claims without a lease are left alone.
  auto n = reclaim_expired_claims(conn_, kNow);
  ASSERT_TRUE(n) << n.error();
  // The result counts the runs reclaimed.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(rows("SELECT id, status, worker_name, lease_until, updated_at FROM deployment_runs "
                 "ORDER BY id"),
            (std::vector<Row>{{"at-now", "CLAIMED", "w", kNowText, "u"},
                              {"before", "SCHEDULED", std::nullopt, std::nullopt, kNowText},
                              {"no-lease", "CLAIMED", "w", std::nullopt, "u"},
                              {"running", "RUNNING", "w", "2030-01-01T00:00:00+00:00", "u"}}));
}

TEST_F(ClaimTest, PoolsDecideWhatIsClaimable) {
  struct Case {
    const char* name;
    std::string_view deployment_pool;  // SQL literal
    std::string_view pools;            // rows of work_pools
    std::optional<std::string> asked;
    bool claimed;
  };
  // Read from the rows: a NULL pool stands for 'default-process-pool', and asking for no pool
  // means the default. The run's pool must have a work_pools row with paused 0; any other paused
  // value, such as 1 or 3, blocks it.
  const Case cases[] = {
      {"null pool, default row", "NULL", "('default-process-pool',0)", std::nullopt, true},
      {"named default pool", "'default-process-pool'", "('default-process-pool',0)",
       std::nullopt, true},
      {"default asked by name", "NULL", "('default-process-pool',0)", "default-process-pool",
       true},
      {"no default row", "NULL", "('gpu',0)", std::nullopt, false},
      {"default row paused", "NULL", "('default-process-pool',3)", std::nullopt, false},
      {"own pool asked", "'gpu'", "('gpu',0)", "gpu", true},
      {"own pool not asked", "'gpu'", "('gpu',0),('default-process-pool',0)", std::nullopt,
       false},
      {"own pool paused", "'gpu'", "('gpu',1)", "gpu", false},
      {"own pool without row", "'cpu'", "('default-process-pool',0)", "cpu", false},
      {"other pool asked for null pool", "NULL", "('default-process-pool',0),('gpu',0)", "gpu",
       false},
  };
  for (const Case& c : cases) {
    // Each case brings its own pools and deployment, so all three tables are cleared first.
    sql("DELETE FROM deployment_runs; DELETE FROM deployments; DELETE FROM work_pools;");
    sql("INSERT INTO work_pools (id, paused) VALUES " + std::string(c.pools));
    add_deployment("d1", c.deployment_pool);
    add_run("r", "d1");
    EXPECT_EQ(claim_id("w", c.asked), c.claimed ? "r" : "") << c.name;
  }
}

TEST_F(ClaimTest, PausedDeploymentKeepsItsScheduledRunsClaimable) {
  // Deployment paused flag 1 does not stop claims of runs already SCHEDULED.
  add_deployment("d1", "NULL", "NULL", "1");
  add_run("r", "d1");
  EXPECT_EQ(claim_id("w"), "r");
}

TEST_F(ClaimTest, ConcurrencyLimitCountsClaimedAndRunningRuns) {
  // d2 allows 2 and holds one CLAIMED run, whose lease reaches 2031 and so is not reclaimed, and
  // one RUNNING run. That leaves "third" blocked, while limits 0 and -1 block their runs outright
  // and NULL means no limit.
  add_deployment("d2", "NULL", "2");
  add_run("held", "d2", "CLAIMED", kOld, "'2031-01-01T00:00:00+00:00'", "'w'");
  add_run("busy", "d2", "RUNNING", kOld);
  add_run("third", "d2", "SCHEDULED", "2029-01-01T00:00:00+00:00");
  add_deployment("d0", "NULL", "0");
  add_run("zero", "d0", "SCHEDULED", "2029-01-01T00:00:00+00:00");
  add_deployment("dn", "NULL", "-1");
  add_run("negative", "dn", "SCHEDULED", "2029-01-01T00:00:00+00:00");
  add_deployment("free");
  add_run("unlimited", "free", "SCHEDULED", "2030-06-01T00:00:00+00:00");

  // The older runs are blocked by their limits; the newest one is not.
  EXPECT_EQ(claim_id("w"), "unlimited");
  EXPECT_EQ(claim_id("w"), "");
  // Completing "busy" drops d2 to one active run, below its limit of 2, so "third" becomes
  // claimable.
  sql("UPDATE deployment_runs SET status = 'COMPLETED' WHERE id = 'busy'");
  EXPECT_EQ(claim_id("w"), "third");
}

TEST_F(ClaimTest, HeartbeatUpsertsTheWorker) {
  // The first heartbeat inserts the worker as ONLINE, with both timestamps set to the given time
  // and no pool.
  ASSERT_TRUE(worker_heartbeat(conn_, "w", std::nullopt, at("2030-01-01T00:00:00Z")));
  EXPECT_EQ(rows("SELECT last_heartbeat, status, updated_at, work_pool_id FROM workers"),
            (std::vector<Row>{{"2030-01-01T00:00:00+00:00", "ONLINE",
                               "2030-01-01T00:00:00+00:00", std::nullopt}}));
  ASSERT_TRUE(worker_heartbeat(conn_, "w", "p", kNow));
  sql("UPDATE workers SET status = 'OFFLINE'");
  // A heartbeat sets ONLINE again. With no pool given it keeps the stored "p"; a named pool
  // replaces it, as "q" below shows.
  ASSERT_TRUE(worker_heartbeat(conn_, "w", std::nullopt, kNow));
  EXPECT_EQ(rows("SELECT last_heartbeat, status, work_pool_id FROM workers"),
            (std::vector<Row>{{kNowText, "ONLINE", "p"}}));
  ASSERT_TRUE(worker_heartbeat(conn_, "w", "q", kNow));
  EXPECT_EQ(rows("SELECT work_pool_id FROM workers"), (std::vector<Row>{{"q"}}));
}

TEST_F(ClaimTest, ReapMarksOnlyWorkersOlderThanTheCutOff) {
  // Cut-off for 60 seconds: 2030-01-02T10:14:30.250+00:00.
  sql("INSERT INTO workers VALUES"
      "('at-cutoff','2030-01-02T10:14:30.250+00:00','ONLINE','u',NULL),"
      "('older','2030-01-02T10:14:30.249+00:00','ONLINE','u',NULL),"
      "('offline','2000-01-01T00:00:00+00:00','OFFLINE','u',NULL),"
      "('fresh','2030-01-02T10:15:00+00:00','ONLINE','u',NULL)");
  add_deployment("d1");
  add_run("r", "d1", "CLAIMED", kOld, "'2031-01-01T00:00:00+00:00'", "'older'");
  auto n = reap_stale_workers(conn_, 60, kNow);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(rows("SELECT name, status, updated_at FROM workers ORDER BY name"),
            (std::vector<Row>{{"at-cutoff", "ONLINE", "u"},
                              {"fresh", "ONLINE", "u"},
                              {"offline", "OFFLINE", "u"},
                              {"older", "OFFLINE", kNowText}}));
  // Reaping a worker leaves its CLAIMED runs untouched.
  EXPECT_EQ(rows("SELECT status, worker_name FROM deployment_runs"),
            (std::vector<Row>{{"CLAIMED", "older"}}));

  // Cut-offs that leave the date range fail with "stale cut-off out of range".
  for (int64_t stale : {INT64_MAX, INT64_MIN, int64_t{253402300799}}) {
    auto far = reap_stale_workers(conn_, stale, kNow);
    ASSERT_FALSE(far) << stale;
    EXPECT_EQ(far.error(), "stale cut-off out of range");
  }
}

TEST_F(ClaimTest, UnreadableRowsFailTheClaimAndUndoIt) {
  add_deployment("d1");
  add_run("expired", "d1", "CLAIMED", kOld, "'2030-01-01T00:00:00+00:00'", "'w-old'");
  add_run("r", "d1", "SCHEDULED", "2029-01-01T00:00:00+00:00");
  // A NULL requested_parameters makes the claimed row unreadable. The error names column 3, and
  // the whole call is rolled back: the heartbeat and the reclaim of "expired".
  sql("UPDATE deployment_runs SET requested_parameters = NULL WHERE id = 'r'");
  EXPECT_EQ(claim_id("w1"),
            "error: Invalid column type Null at index: 3, name: requested_parameters");
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_TRUE(rows("SELECT name FROM workers").empty());
  EXPECT_EQ(rows("SELECT id, status FROM deployment_runs ORDER BY id"),
            (std::vector<Row>{{"expired", "CLAIMED"}, {"r", "SCHEDULED"}}));

  sql("DELETE FROM deployment_runs WHERE id = 'r'");
  add_run("blob", "d1", "SCHEDULED", "2029-01-01T00:00:00+00:00");
  // The id is now stored as a blob, so reading it fails at column 0.
  sql("UPDATE deployment_runs SET id = x'0102' WHERE id = 'blob'");
  EXPECT_EQ(claim_id("w1"), "error: Invalid column type Blob at index: 0, name: id");
  EXPECT_TRUE(rows("SELECT name FROM workers").empty());
}

TEST_F(ClaimTest, WallClockFormWritesACurrentLease) {
  add_deployment("d1");
  add_run("r", "d1");
  const UtcTime before = utc_now();
  // Without a now argument the wall clock is used. The lease end must lie between before+30 and
  // after+30, because that now is read between them.
  auto run = claim_next_run(conn_, "w", 30, std::nullopt);
  const UtcTime after = utc_now();
  ASSERT_TRUE(run && *run);
  const UtcTime lease = parse_rfc3339(text_of(**run, "lease_until")).value();
  EXPECT_LE(*add_seconds(before, 30), lease);
  EXPECT_LE(lease, *add_seconds(after, 30));
  ASSERT_TRUE(worker_heartbeat(conn_, "w", std::nullopt));
  // Run r's lease is 30 seconds from now and w has just heartbeated, so neither reclaim nor reap
  // finds anything.
  EXPECT_EQ(reclaim_expired_claims(conn_).value(), 0u);
  EXPECT_EQ(reap_stale_workers(conn_, 3600).value(), 0u);
}

// Two connections to one file claim in parallel: every run is claimed by
// exactly one of them, whatever busy answers come in between.
TEST(ClaimContention, EachRunIsClaimedOnce) {
  constexpr int kRuns = 40;
  tarnvale_test::TempDir dir;
  const std::string db = dir.file("shared.db");
  ASSERT_TRUE(tarnvale_test::create_host_schema(db));
  std::string seed =
      "INSERT INTO deployments (id,name,flow_name,default_parameters,paused,schedule_enabled,"
      "created_at,updated_at) VALUES ('d','n','f','{}',0,0,'t','t');";
  for (int i = 0; i < kRuns; ++i) {
    // Seconds are padded to two digits so that text order matches creation order; r5 gets
    // "00:00:05".
    seed += "INSERT INTO deployment_runs (id,deployment_id,status,requested_parameters,"
            "resolved_parameters,created_at,updated_at) VALUES ('r" +
            std::to_string(i) + "','d','SCHEDULED','{}','{}','2030-01-01T00:00:" +
            (i < 10 ? "0" : "") + std::to_string(i) + "+00:00','u');";
  }
  ASSERT_TRUE(tarnvale_test::exec_sql(db, seed));
  // As bind_db leaves an engine's file; the mode stays with the file.
  ASSERT_TRUE(tarnvale_test::exec_sql(db, "PRAGMA journal_mode=WAL;"));

  std::mutex mu;
  std::vector<std::string> claimed;
  std::vector<std::string> failures;
  std::vector<int> busy(2, 0);
  // Both threads open their connections before either claims, so their claims overlap.
  std::latch start(2);
  auto worker = [&](int t) {
    auto conn = sqlite::Connection::open(db);
    // The thread arrives even if opening failed, so the other thread is not left waiting at the
    // latch.
    start.arrive_and_wait();
    if (!conn) {
      std::lock_guard<std::mutex> lock(mu);
      failures.push_back(conn.error());
      return;
    }
    const std::string name = "w" + std::to_string(t);
    // 10 * kRuns attempts bound the loop while busy answers keep coming. "database is locked" is
    // counted and retried, and any other error ends the thread.
    for (int attempt = 0; attempt < 10 * kRuns; ++attempt) {
      auto run = claim_next_run(*conn, name, 300, std::nullopt);
      // The result vectors are shared, so they are written only under the mutex.
      std::lock_guard<std::mutex> lock(mu);
      if (!run) {
        if (run.error() == "database is locked") {
          ++busy[t];
          continue;
        }
        failures.push_back(run.error());
        return;
      }
      // No run means none is left, and the thread stops.
      if (!*run) return;
      claimed.push_back(text_of(**run, "id") + "/" + text_of(**run, "worker_name"));
    }
  };
  std::thread a(worker, 0);
  std::thread b(worker, 1);
  a.join();
  b.join();

  EXPECT_EQ(failures, std::vector<std::string>());
  std::set<std::string> ids;
  for (const std::string& entry : claimed) ids.insert(entry.substr(0, entry.find('/')));
  // 40 answers with 40 distinct ids means no run was handed out twice and none was missed.
  EXPECT_EQ(claimed.size(), static_cast<size_t>(kRuns));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRuns));
  // The table agrees with the answers: each run held by the worker it was
  // answered to.
  std::vector<std::string> stored;
  for (const Row& row :
       tarnvale_test::query_strings(db, "SELECT id, worker_name FROM deployment_runs "
                                        "WHERE status = 'CLAIMED'")) {
    stored.push_back(*row[0] + "/" + *row[1]);
  }
  std::sort(claimed.begin(), claimed.end());
  std::sort(stored.begin(), stored.end());
  // After sorting, each id/worker pair answered matches a stored CLAIMED row.
  EXPECT_EQ(stored, claimed);
}

}  // namespace
}  // namespace tarnvale
