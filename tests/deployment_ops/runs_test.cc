// Deployment runs on a real SQLite file: the trigger with its idempotency
// key, parameter merging and collision rule, and the lifecycle changes.
#include "deployment_ops/runs.h"

#include <gtest/gtest.h>

#include "support/time_at.h"

#include "deployment_ops/db_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace tarnvale {
namespace {

using tarnvale_test::Row;

// Every timed call gets this fixed clock, so stored times can be compared as text. The expected
// text shows milliseconds kept and Z written as +00:00.
const UtcTime kNow = at("2030-01-02T10:15:30.250Z");
constexpr std::string_view kNowText = "2030-01-02T10:15:30.250+00:00";

// .value() assumes the literal parses; tests only pass valid JSON through here.
json::Value parse_json(std::string_view text) { return json::parse(text).value(); }

// Builds on DeploymentDbTest, which supplies conn_, db_ and sql. The helpers plant rows with raw
// SQL, so a test can set up states that no trigger would produce.
class RunsTest : public DeploymentDbTest {
 protected:
  // A deployment with the columns a trigger reads; values are SQL literals.
  void add_deployment(std::string_view id, std::string_view defaults = "'{}'",
                      std::string_view paused = "0", std::string_view limit = "NULL",
                      std::string_view strategy = "'ENQUEUE'") {
    // Values are spliced in without quoting, so callers pass SQL literals such as '{}' or NULL.
    // This also lets a test plant NULL defaults or a REAL limit like 2.5 to provoke column type
    // errors. schedule_enabled is always 0.
    sql("INSERT INTO deployments (id,name,flow_name,default_parameters,paused,"
        "concurrency_limit,collision_strategy,schedule_enabled,created_at,updated_at) VALUES ('" +
        std::string(id) + "','n-" + std::string(id) + "','f'," + std::string(defaults) + "," +
        std::string(paused) + "," + std::string(limit) + "," + std::string(strategy) +
        ",0,'t','t')");
  }

  // A run row planted directly, with the given status and parent flow run.
  void add_run(std::string_view id, std::string_view deployment_id, std::string_view status,
               std::string_view parent_flow = "NULL", std::string_view flow_run = "NULL") {
    // Planted runs always carry worker w1, lease 2030-01-01T00:00:00+00:00, created_at 'c',
    // updated_at 'u' and parent_task_run_id "task-<id>". Later tests compare against these exact
    // values to tell which rows a call changed.
    sql("INSERT INTO deployment_runs (id,deployment_id,status,requested_parameters,"
        "resolved_parameters,worker_name,lease_until,flow_run_id,parent_flow_run_id,"
        "parent_task_run_id,created_at,updated_at) VALUES ('" +
        std::string(id) + "','" + std::string(deployment_id) + "','" + std::string(status) +
        "','{}','{}','w1','2030-01-01T00:00:00+00:00'," + std::string(flow_run) + "," +
        std::string(parent_flow) + ",'task-" + std::string(id) + "','c','u')");
  }

  // Passing kNow makes created_at and updated_at equal kNowText.
  Result<json::Value> trigger(std::string_view deployment_id, const json::Value* parameters,
                              std::optional<std::string> key = std::nullopt,
                              std::optional<ParentLinks> parents = std::nullopt) {
    return trigger_deployment_run(conn_, deployment_id, parameters, key, parents, kNow);
  }

  // Each column comes back as optional text, with SQL NULL as nullopt.
  std::vector<Row> rows(std::string_view query) {
    return tarnvale_test::query_strings(db_, query);
  }

  // COUNT(*) always yields exactly one row, so [0][0] exists.
  int64_t run_count() { return std::stoll(*rows("SELECT COUNT(*) FROM deployment_runs")[0][0]); }

};

// A placeholder is returned instead of failing, so a missing or non-string field shows up in the
// assertion message.
std::string text_of(const json::Value& run, std::string_view key) {
  const json::Value* v = run.find(key);
  return v != nullptr && v->as_string() ? *v->as_string() : "<not a string>";
}

// The defaults are padded with spaces and list b before a. The request replaces b whole rather
// than merging inside it, so x is dropped and y kept, and it adds c. That gives resolved
// {"a":1,"b":{"y":2},"c":3}. The answer is written with keys sorted, the id is 36 characters long,
// and lifecycle fields start null.
TEST_F(RunsTest, TriggerAnswersTheStoredRun) {
  add_deployment("d1", "' {\"b\":{\"x\":1}, \"a\":1} '");
  const json::Value params = parse_json(R"({"b":{"y":2},"c":3})");
  ParentLinks parents;
  parents.parent_flow_run_id = "pf";
  parents.parent_deployment_run_id = "pd";
  auto run = trigger("d1", &params, "key-1", parents);
  ASSERT_TRUE(run) << run.error();

  const std::string id = text_of(*run, "id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(json::write(*run),
            "{\"created_at\":\"" + std::string(kNowText) +
                "\",\"deployment_id\":\"d1\",\"error\":null,\"finished_at\":null,"
                "\"flow_run_id\":null,\"id\":\"" +
                id +
                "\",\"idempotency_key\":\"key-1\",\"lease_until\":null,"
                "\"parent_deployment_run_id\":\"pd\",\"parent_flow_run_id\":\"pf\","
                "\"parent_task_run_id\":null,\"requested_parameters\":{\"b\":{\"y\":2},\"c\":3},"
                "\"resolved_parameters\":{\"a\":1,\"b\":{\"y\":2},\"c\":3},\"started_at\":null,"
                "\"status\":\"SCHEDULED\",\"updated_at\":\"" +
                std::string(kNowText) + "\",\"worker_name\":null}");
  // The stored texts are compact with keys in byte order.
  EXPECT_EQ(rows("SELECT requested_parameters, resolved_parameters, worker_name FROM "
                 "deployment_runs"),
            (std::vector<Row>{{"{\"b\":{\"y\":2},\"c\":3}", "{\"a\":1,\"b\":{\"y\":2},\"c\":3}",
                               std::nullopt}}));
  // The trigger opens and ends its own transaction, so none is left open afterwards.
  EXPECT_FALSE(conn_.in_transaction());
}

// A missing request is stored as {}, while the defaults are rewritten compactly with keys in byte
// order.
TEST_F(RunsTest, TriggerWithoutParametersStoresEmptyRequestAndTheDefaults) {
  add_deployment("d1", "'{\"z\": 1, \"a\": [1, 2]}'");
  auto run = trigger("d1", nullptr);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(rows("SELECT requested_parameters, resolved_parameters FROM deployment_runs"),
            (std::vector<Row>{{"{}", "{\"a\":[1,2],\"z\":1}"}}));
}

// A JSON null request is kept apart from no request: it is stored as the text null, and the
// defaults alone resolve.
TEST_F(RunsTest, NullParametersAreStoredAsNullAndResolveToTheDefaults) {
  add_deployment("d1", "'{\"a\":1}'");
  const json::Value null_params;
  auto run = trigger("d1", &null_params);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->find("requested_parameters")->is_null());
  EXPECT_EQ(rows("SELECT requested_parameters, resolved_parameters FROM deployment_runs"),
            (std::vector<Row>{{"null", "{\"a\":1}"}}));
}

// The overlay happens only when both sides are objects. Non-object defaults such as [1] or " null
// " win as they are. A non-object request falls back to the defaults. Defaults that fail to parse
// fall back to the request. Output keys are always sorted.
TEST(MergeParameters, OverlaysTopLevelKeysOfObjectsOnly) {
  struct Case {
    std::string_view defaults;
    std::string_view requested;
    std::string_view merged;
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"x":1}})", R"({"b":{"y":2},"c":3})", R"({"a":1,"b":{"y":2},"c":3})"},
      {"[1]", R"({"a":1})", "[1]"},
      {R"({"a":1})", "null", R"({"a":1})"},
      {R"({"a":1})", "[2]", R"({"a":1})"},
      {"not json", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1)", R"({"b":2})", R"({"b":2})"},
      {" null ", R"({"a":1})", "null"},
      {R"({"b":1,"a":2})", "{}", R"({"a":2,"b":1})"},
  };
  for (const Case& c : cases) {
    // Defaults go in as stored text and the request as a parsed value; the merge result comes back
    // as text.
    EXPECT_EQ(merge_parameters(c.defaults, parse_json(c.requested)), c.merged)
        << c.defaults << " + " << c.requested;
  }
}

// An idempotency key matches only within one deployment. The same key on d2, or a different key on
// d1, creates new rows, which is why three rows exist at the end.
TEST_F(RunsTest, IdempotencyKeyAnswersTheEarlierRunPerDeployment) {
  add_deployment("d1");
  add_deployment("d2");
  const json::Value first = parse_json(R"({"x":1})");
  const json::Value second = parse_json(R"({"x":2})");
  auto a = trigger("d1", &first, "k");
  ASSERT_TRUE(a) << a.error();
  // The status is changed so the test can show that a repeated key answers the row as it now
  // stands, not as it was first returned.
  sql("UPDATE deployment_runs SET status = 'DONE'");
  auto b = trigger("d1", &second, "k", ParentLinks{"pf", std::nullopt, std::nullopt});
  ASSERT_TRUE(b) << b.error();
  // The earlier run in its current state; nothing of the second call is used.
  EXPECT_EQ(text_of(*b, "id"), text_of(*a, "id"));
  EXPECT_EQ(text_of(*b, "status"), "DONE");
  // The second call's parameters and parent links are ignored entirely.
  EXPECT_EQ(*b->find("requested_parameters"), first);
  EXPECT_TRUE(b->find("parent_flow_run_id")->is_null());
  EXPECT_EQ(run_count(), 1);

  auto c = trigger("d2", &second, "k");
  ASSERT_TRUE(c) << c.error();
  EXPECT_NE(text_of(*c, "id"), text_of(*a, "id"));
  auto d = trigger("d1", &second, "other");
  ASSERT_TRUE(d) << d.error();
  EXPECT_NE(text_of(*d, "id"), text_of(*a, "id"));
  EXPECT_EQ(run_count(), 3);
}

// The paused check comes before the key look-up. Any nonzero value, such as 7, counts as paused.
TEST_F(RunsTest, PausedDeploymentRefusesEvenARepeatedKey) {
  add_deployment("d1");
  ASSERT_TRUE(trigger("d1", nullptr, "k"));
  sql("UPDATE deployments SET paused = 7");
  auto again = trigger("d1", nullptr, "k");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "deployment is paused");
  EXPECT_EQ(run_count(), 1);
}

// The error texts name column positions in the trigger's read: default_parameters is at 1 and
// concurrency_limit at 3. NULL defaults and a REAL limit fail, but defaults that do not parse do
// not.
TEST_F(RunsTest, MissingDeploymentAndUnreadableRowsFail) {
  auto missing = trigger("nope", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "deployment not found");

  add_deployment("d-null", "NULL");
  auto null_defaults = trigger("d-null", nullptr);
  ASSERT_FALSE(null_defaults);
  EXPECT_EQ(null_defaults.error(),
            "Invalid column type Null at index: 1, name: default_parameters");

  add_deployment("d-real", "'{}'", "0", "2.5");
  auto real_limit = trigger("d-real", nullptr);
  ASSERT_FALSE(real_limit);
  EXPECT_EQ(real_limit.error(), "Invalid column type Real at index: 3, name: concurrency_limit");

  // Unparsable defaults are no failure.
  add_deployment("d-bad", "'{oops'");
  auto bad = trigger("d-bad", nullptr);
  ASSERT_TRUE(bad) << bad.error();
  // With bad defaults the merge falls back to the request, and no request is stored as {}.
  EXPECT_EQ(json::write(*bad->find("resolved_parameters")), "{}");
  EXPECT_EQ(run_count(), 1);
  EXPECT_FALSE(conn_.in_transaction());
}

// The extra unique index on the key alone makes the second insert fail. Afterwards no transaction
// is open and only the first row exists, so the failed trigger's insert was rolled back.
TEST_F(RunsTest, FailedTriggerLeavesNothingBehind) {
  add_deployment("d1");
  add_deployment("d2");
  sql("CREATE UNIQUE INDEX runs_key ON deployment_runs(idempotency_key)");
  ASSERT_TRUE(trigger("d1", nullptr, "k"));
  // The key look-up is per deployment, so the host's index refuses the row.
  auto refused = trigger("d2", nullptr, "k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "UNIQUE constraint failed: deployment_runs.idempotency_key");
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(run_count(), 1);

  // A trigger inside a transaction the caller opened fails at BEGIN and
  // leaves the caller's transaction alone.
  sql("BEGIN");
  // The trigger's own BEGIN fails. It does not roll back the caller's transaction, which stays
  // open until the ROLLBACK below.
  auto nested = trigger("d1", nullptr);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "cannot start a transaction within a transaction");
  EXPECT_TRUE(conn_.in_transaction());
  sql("ROLLBACK");
}

// A new run is cancelled only when the strategy text is exactly CANCEL_NEW (case-sensitive,
// untrimmed), the limit is positive, and the active runs reach it. Each deployment gets one
// CLAIMED and one SCHEDULED run. With limit 1 the claimed run alone fills it, and limit 2 is not
// reached because scheduled runs do not count. Limits of 0, -1 and NULL never cancel.
TEST_F(RunsTest, CancelNewAppliesOnlyAtCapacityWithTheExactStrategy) {
  struct Case {
    std::string_view strategy;
    std::string_view limit;
    std::string_view status;
  };
  const Case cases[] = {
      {"'CANCEL_NEW'", "1", "CANCELLED"}, {"'cancel_new'", "1", "SCHEDULED"},
      {"'CANCEL_NEW '", "1", "SCHEDULED"}, {"'ENQUEUE'", "1", "SCHEDULED"},
      {"NULL", "1", "SCHEDULED"},        {"'OTHER'", "1", "SCHEDULED"},
      {"''", "1", "SCHEDULED"},          {"'CANCEL_NEW'", "2", "SCHEDULED"},
      {"'CANCEL_NEW'", "0", "SCHEDULED"}, {"'CANCEL_NEW'", "-1", "SCHEDULED"},
      {"'CANCEL_NEW'", "NULL", "SCHEDULED"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh deployment per case keeps runs from different cases out of each other's counts.
    const std::string id = "d" + std::to_string(n++);
    add_deployment(id, "'{}'", "0", c.limit, c.strategy);
    add_run("claimed-" + id, id, "CLAIMED");
    add_run("queued-" + id, id, "SCHEDULED");
    auto run = trigger(id, nullptr);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(text_of(*run, "status"), c.status) << c.strategy << " limit " << c.limit;
    // A cancelled run gets the error text, and its lifecycle fields stay null.
    if (c.status == "CANCELLED") {
      EXPECT_EQ(text_of(*run, "error"), "concurrency limit reached");
      for (const char* key : {"finished_at", "started_at", "lease_until", "worker_name",
                              "flow_run_id"}) {
        EXPECT_TRUE(run->find(key)->is_null()) << key;
      }
    } else {
      EXPECT_TRUE(run->find("error")->is_null());
    }
  }
}

// Two SCHEDULED runs under limit 1 both stay scheduled. Once one is RUNNING, the active count of 1
// meets the limit, so the third is cancelled.
TEST_F(RunsTest, ScheduledRunsDoNotCountAgainstTheLimit) {
  add_deployment("d1", "'{}'", "0", "1", "'CANCEL_NEW'");
  auto a = trigger("d1", nullptr);
  auto b = trigger("d1", nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(text_of(*a, "status"), "SCHEDULED");
  EXPECT_EQ(text_of(*b, "status"), "SCHEDULED");
  sql("UPDATE deployment_runs SET status = 'RUNNING' WHERE id = '" + text_of(*a, "id") + "'");
  EXPECT_EQ(count_active_runs(conn_, "d1").value(), 1);
  auto c = trigger("d1", nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(text_of(*c, "status"), "CANCELLED");
}

// A missing id gives a JSON null rather than an error. A NULL status is an error naming index 2 of
// the read.
TEST_F(RunsTest, GetRunAnswersTheRowOrNone) {
  add_deployment("d1");
  add_run("r1", "d1", "CLAIMED");
  auto found = get_deployment_run(conn_, "r1");
  ASSERT_TRUE(found) << found.error();
  ASSERT_FALSE(found->is_null());
  EXPECT_EQ(text_of(*found, "worker_name"), "w1");
  EXPECT_EQ(text_of(*found, "parent_task_run_id"), "task-r1");

  auto none = get_deployment_run(conn_, "nope");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());

  sql("UPDATE deployment_runs SET status = NULL");
  auto broken = get_deployment_run(conn_, "r1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Invalid column type Null at index: 2, name: status");
}

// Any prior status, even CANCELLED, becomes RUNNING. A second call overwrites started_at with the
// later time. Worker and lease are kept, and an unknown id still succeeds.
TEST_F(RunsTest, MarkStartedMakesAnyRunRunningAndKeepsTheLease) {
  add_deployment("d1");
  add_run("r1", "d1", "CANCELLED");
  ASSERT_TRUE(mark_run_started(conn_, "r1", at("2030-01-01T00:00:01Z")));
  ASSERT_TRUE(mark_run_started(conn_, "r1", kNow));
  EXPECT_EQ(rows("SELECT status, started_at, updated_at, worker_name, lease_until FROM "
                 "deployment_runs"),
            (std::vector<Row>{{"RUNNING", std::string(kNowText), std::string(kNowText), "w1",
                               "2030-01-01T00:00:00+00:00"}}));
  EXPECT_TRUE(mark_run_started(conn_, "nope", kNow));
}

// The status text is stored as given, without checking it. A nullopt flow run keeps the attached
// flow-1, while a value sets it. A nullopt error stores NULL. The lease is cleared and the worker
// kept.
TEST_F(RunsTest, MarkFinishedStoresTheStatusAndKeepsAnAttachedFlowRun) {
  add_deployment("d1");
  add_run("r1", "d1", "RUNNING", "NULL", "'flow-1'");
  add_run("r2", "d1", "RUNNING");
  ASSERT_TRUE(mark_run_finished(conn_, "r1", "whatever text", std::nullopt, std::nullopt, kNow));
  ASSERT_TRUE(mark_run_finished(conn_, "r2", "FAILED", "flow-2", "boom", kNow));
  EXPECT_EQ(rows("SELECT id, status, flow_run_id, error, finished_at, updated_at, lease_until, "
                 "worker_name FROM deployment_runs ORDER BY id"),
            (std::vector<Row>{{"r1", "whatever text", "flow-1", std::nullopt,
                               std::string(kNowText), std::string(kNowText), std::nullopt, "w1"},
                              {"r2", "FAILED", "flow-2", "boom", std::string(kNowText),
                               std::string(kNowText), std::nullopt, "w1"}}));
  EXPECT_TRUE(mark_run_finished(conn_, "nope", "X", std::nullopt, std::nullopt, kNow));
}

// The flow run is attached only when none is set or the same id is given again, and repeating the
// same id still moves updated_at to kNow. A different id changes nothing, not even updated_at, and
// an unknown run id succeeds.
TEST_F(RunsTest, AttachSetsTheFlowRunOnlyOnce) {
  add_deployment("d1");
  add_run("r1", "d1", "CLAIMED");
  ASSERT_TRUE(attach_flow_run(conn_, "r1", "flow-a", at("2030-01-01T00:00:05Z")));
  ASSERT_TRUE(attach_flow_run(conn_, "r1", "flow-a", kNow));  // the same one again
  EXPECT_EQ(rows("SELECT flow_run_id, updated_at FROM deployment_runs"),
            (std::vector<Row>{{"flow-a", std::string(kNowText)}}));
  ASSERT_TRUE(attach_flow_run(conn_, "r1", "flow-b", at("2031-01-01T00:00:00Z")));
  EXPECT_EQ(rows("SELECT flow_run_id, updated_at FROM deployment_runs"),
            (std::vector<Row>{{"flow-a", std::string(kNowText)}}));
  EXPECT_TRUE(attach_flow_run(conn_, "nope", "flow-a", kNow));
}

// Only SCHEDULED, CLAIMED and RUNNING runs under the given parent are cancelled. r4 is finished
// and r5 has another parent, so both are untouched. Clearing r3's task link shows that a null is
// reported as null. The result order is not fixed, so entries are sorted before comparing.
TEST_F(RunsTest, CancelByParentFlowCancelsActiveRunsAndListsThem) {
  add_deployment("d1");
  add_run("r1", "d1", "SCHEDULED", "'parent'");
  add_run("r2", "d1", "CLAIMED", "'parent'", "'flow-2'");
  add_run("r3", "d1", "RUNNING", "'parent'");
  add_run("r4", "d1", "COMPLETED", "'parent'");
  add_run("r5", "d1", "RUNNING", "'other'");
  sql("UPDATE deployment_runs SET parent_task_run_id = NULL WHERE id = 'r3'");

  auto cancelled = cancel_runs_by_parent_flow(conn_, "parent", kNow);
  ASSERT_TRUE(cancelled) << cancelled.error();
  std::vector<std::string> entries;
  for (const json::Value& e : *cancelled) entries.push_back(json::write(e));
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::string>{
                R"({"flow_run_id":"flow-2","id":"r2","parent_task_run_id":"task-r2",)"
                R"("status":"CANCELLED"})",
                R"({"flow_run_id":null,"id":"r1","parent_task_run_id":"task-r1",)"
                R"("status":"CANCELLED"})",
                R"({"flow_run_id":null,"id":"r3","parent_task_run_id":null,)"
                R"("status":"CANCELLED"})"}));
  const std::string now(kNowText);
  EXPECT_EQ(rows("SELECT id, status, error, finished_at, updated_at, lease_until, worker_name "
                 "FROM deployment_runs ORDER BY id"),
            (std::vector<Row>{
                {"r1", "CANCELLED", "parent flow cancelled", now, now, std::nullopt, "w1"},
                {"r2", "CANCELLED", "parent flow cancelled", now, now, std::nullopt, "w1"},
                {"r3", "CANCELLED", "parent flow cancelled", now, now, std::nullopt, "w1"},
                {"r4", "COMPLETED", std::nullopt, std::nullopt, "u", "2030-01-01T00:00:00+00:00",
                 "w1"},
                {"r5", "RUNNING", std::nullopt, std::nullopt, "u", "2030-01-01T00:00:00+00:00",
                 "w1"}}));

  // Nothing is active any more, so a repeat call returns an empty list.
  auto again = cancel_runs_by_parent_flow(conn_, "parent", kNow);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());
}

TEST_F(RunsTest, CancelWithAnUnreadableRowCancelsNothing) {
  add_deployment("d1");
  add_run("r1", "d1", "SCHEDULED", "'parent'");
  add_run("r2", "d1", "SCHEDULED", "'parent'");
  // A blob cannot be read as text, so reading r2 fails.
  sql("UPDATE deployment_runs SET flow_run_id = x'00ff' WHERE id = 'r2'");
  auto cancelled = cancel_runs_by_parent_flow(conn_, "parent", kNow);
  ASSERT_FALSE(cancelled);
  // No run is cancelled at all, including r1, so the call makes no partial change.
  EXPECT_EQ(cancelled.error(), "Invalid column type Blob at index: 1, name: flow_run_id");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM deployment_runs WHERE status = 'CANCELLED'"),
            (std::vector<Row>{{"0"}}));
}

// The overloads without a time argument use the wall clock. Each stored time must fall between
// readings taken before and after the calls, compared as parsed instants.
TEST_F(RunsTest, WallClockFormsWriteCurrentTimes) {
  add_deployment("d1");
  const std::string before = now_rfc3339();
  auto run = trigger_deployment_run(conn_, "d1", nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(run) << run.error();
  const std::string id = text_of(*run, "id");
  ASSERT_TRUE(mark_run_started(conn_, id));
  ASSERT_TRUE(attach_flow_run(conn_, id, "f"));
  ASSERT_TRUE(mark_run_finished(conn_, id, "COMPLETED", "f", std::nullopt));
  const std::string after = now_rfc3339();
  auto stored = rows("SELECT created_at, started_at, finished_at FROM deployment_runs");
  ASSERT_EQ(stored.size(), 1u);
  for (const auto& value : stored[0]) {
    ASSERT_TRUE(value);
    EXPECT_LE(parse_rfc3339(before).value(), parse_rfc3339(*value).value());
    EXPECT_LE(parse_rfc3339(*value).value(), parse_rfc3339(after).value());
  }
}

}  // namespace
}  // namespace tarnvale
