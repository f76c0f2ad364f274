/*
 * Tests the two flow-terminal control operations, reached through dispatch_flow_terminal_op,
 * against a task_runs table in a temporary SQLite file. SetUp creates the host schema, and bind()
 * opens a connection into ctx_; the operations reject any call made before that. add() writes rows
 * straight to the file, so rows can be planted before or after bind. Tests that need another
 * schema point db_ at a new file before calling bind. The tests check the verdict's precedence and
 * counts, the reply layout, the cap on samples, which rows contribute, the column migration,
 * rejected column types and request errors.
 */
#include "flow_terminal_ops/flow_terminal_ops.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ffi/dispatchers.h"
#include "support/fixture.h"

namespace tarnvale {
namespace {

using tarnvale_test::Row;
using tarnvale_test::query_strings;

constexpr std::string_view kList = "list_contributing_children";
constexpr std::string_view kResolve = "resolve_flow_terminal_state";

// Quotes a value as an SQL string literal by doubling each single quote, so "it's" becomes
// 'it''s'; add() passes its kind, contribution and deployment arguments through without quoting,
// so a test can plant NULL, numbers or blobs.
std::string sql_text(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The one payload shape the operations accept; RequestErrors shows that any payload without a
// string flow_run_id gets "missing flow_run_id".
json::Value payload_for(std::string_view flow_run_id) {
  return json::Object{{"flow_run_id", json::Value(flow_run_id)}};
}

class FlowTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tarnvale_test::create_host_schema(db_)); }

  // Opens whatever file db_ names at the moment of the call, so a test that reassigns db_ must
  // call this afterwards.
  void bind() {
    auto conn = sqlite::Connection::open(db_);
    ASSERT_TRUE(conn) << conn.error();
    ctx_.sqlite_conn = std::move(*conn);
  }
  // One task_runs row; the SQL literals let a test plant any value.
  void add(std::string_view flow, std::string_view id, std::string_view state,
           std::string kind_sql = "'task'", std::string contribute_sql = "1",
           std::string deployment_sql = "NULL") {
    // Every row's task_name is "name-" followed by its id, and the expected reply texts depend on
    // that.
    ASSERT_TRUE(tarnvale_test::exec_sql(
        db_, "INSERT INTO task_runs(id, flow_run_id, task_name, state, kind, "
             "child_deployment_run_id, contribute_to_flow_state) VALUES(" +
                 sql_text(id) + ", " + sql_text(flow) + ", " +
                 sql_text("name-" + std::string(id)) + ", " + sql_text(state) +
                 ", " + kind_sql + ", " + deployment_sql + ", " + contribute_sql +
                 ")"));
  }
  ControlResult call(std::string_view op, const json::Value& payload) {
    return dispatch_flow_terminal_op(ctx_, op, payload);
  }
  // Gives failures as "error: ..." text rather than asserting, so an unexpected error shows up in
  // the string comparison's diff.
  std::string reply_text(std::string_view op, std::string_view flow) {
    auto r = call(op, payload_for(flow));
    return r ? json::write(*r) : "error: " + r.error();
  }
  // Returns an empty list when the member is missing or is not an array; each sample is assumed to
  // carry a string id, because the result of find("id") is dereferenced unchecked.
  std::vector<std::string> sample_ids(const json::Value& reply, const char* list) {
    std::vector<std::string> ids;
    const json::Value* samples = reply.find(list);
    if (!samples || !samples->as_array()) return ids;
    for (const json::Value& child : *samples->as_array()) {
      ids.push_back(*child.find("id")->as_string());
    }
    return ids;
  }

  tarnvale_test::TempDir dir_;
  // Depends on dir_ being declared first, because members are initialised in declaration order.
  std::string db_ = dir_.file("runs.db");
  EngineContext ctx_;
};

TEST_F(FlowTerminalTest, VerdictFollowsThePrecedenceOfCategories) {
  bind();
  struct Case {
    std::vector<std::string> states;
    const char* state;
    const char* kind;
    // The order matches the written JSON, whose object keys come out in byte order, so the
    // upper-case names come before the lower-case ones.
    const char* counts;  // CANCELLED, COMPLETED, FAILED, non_terminal, other, total
  };
  // Any cancelled child gives CANCELLED; otherwise any failed child gives child_failed; otherwise
  // any non-terminal child gives incomplete_children; a flow with no children is COMPLETED. State
  // names must match exactly: "completed", "", "Cancelled" and "COMPLETED " each count once under
  // FAILED and once under other. For example, {"COMPLETED",""} gives COMPLETED 1, FAILED 1, other
  // 1 and total 2.
  const Case cases[] = {
      {{}, "COMPLETED", "empty", "0,0,0,0,0,0"},
      {{"COMPLETED", "COMPLETED"}, "COMPLETED", "all_completed", "0,2,0,0,0,2"},
      {{"FAILED", "CANCELLED"}, "CANCELLED", "child_cancelled", "1,0,1,0,0,2"},
      {{"RUNNING", "CANCELLED", "junk"}, "CANCELLED", "child_cancelled",
       "1,0,1,1,1,3"},
      {{"RUNNING", "FAILED", "COMPLETED"}, "FAILED", "child_failed", "0,1,1,1,0,3"},
      {{"COMPLETED", "RUNNING"}, "FAILED", "incomplete_children", "0,1,0,1,0,2"},
      {{"SCHEDULED", "PENDING", "PAUSED", "CANCELLING"}, "FAILED",
       "incomplete_children", "0,0,0,4,0,4"},
      {{"completed"}, "FAILED", "child_failed", "0,0,1,0,1,1"},
      {{"COMPLETED", ""}, "FAILED", "child_failed", "0,1,1,0,1,2"},
      {{"Cancelled", "COMPLETED "}, "FAILED", "child_failed", "0,0,2,0,2,2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case uses its own flow id in the same database, so rows left by earlier cases never
    // enter a later verdict.
    const std::string flow = "flow-" + std::to_string(n++);
    SCOPED_TRACE(flow);
    for (size_t i = 0; i < c.states.size(); ++i) {
      add(flow, flow + "-t" + std::to_string(i), c.states[i]);
    }
    auto reply = call(kResolve, payload_for(flow));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply->find("state"), json::Value(c.state));
    EXPECT_EQ(*reply->find("kind"), json::Value(c.kind));
    EXPECT_EQ(*reply->find("ok"), json::Value(true));
    int v[6];
    ASSERT_EQ(std::sscanf(c.counts, "%d,%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3],
                          &v[4], &v[5]),
              6);
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "{\"CANCELLED\":%d,\"COMPLETED\":%d,\"FAILED\":%d,"
                  "\"non_terminal\":%d,\"other\":%d,\"total\":%d}",
                  v[0], v[1], v[2], v[3], v[4], v[5]);
    EXPECT_EQ(json::write(*reply->find("counts")), expected);
    // Sample sizes equal the counts here only because no category reaches the cap of eight;
    // unrecognised states also land in sample_failures.
    EXPECT_EQ(sample_ids(*reply, "sample_cancelled").size(), size_t(v[0]));
    EXPECT_EQ(sample_ids(*reply, "sample_failures").size(), size_t(v[2]));
    EXPECT_EQ(sample_ids(*reply, "sample_incomplete").size(), size_t(v[3]));
  }
}

TEST_F(FlowTerminalTest, RepliesCarryChildrenInSeqOrderWithTheirStoredFields) {
  bind();
  // The NULL kind comes back as "task". The rows are listed in insertion order (z-first before
  // a-second), not by id, and the row of the other flow is left out.
  add("f", "z-first", "COMPLETED", "NULL");
  add("f", "a-second", "RUNNING", "'gate'", "1", "'dep-1'");
  add("other-flow", "elsewhere", "FAILED");
  EXPECT_EQ(reply_text(kList, "f"),
            "{\"items\":[{\"child_deployment_run_id\":null,\"id\":\"z-first\","
            "\"kind\":\"task\",\"state\":\"COMPLETED\",\"task_name\":\"name-z-first\"},"
            "{\"child_deployment_run_id\":\"dep-1\",\"id\":\"a-second\",\"kind\":"
            "\"gate\",\"state\":\"RUNNING\",\"task_name\":\"name-a-second\"}],"
            "\"ok\":true}");
  EXPECT_EQ(reply_text(kResolve, "f"),
            "{\"counts\":{\"CANCELLED\":0,\"COMPLETED\":1,\"FAILED\":0,"
            "\"non_terminal\":1,\"other\":0,\"total\":2},\"kind\":"
            "\"incomplete_children\",\"ok\":true,\"sample_cancelled\":[],"
            "\"sample_failures\":[],\"sample_incomplete\":[{"
            "\"child_deployment_run_id\":\"dep-1\",\"id\":\"a-second\",\"kind\":"
            "\"gate\",\"state\":\"RUNNING\",\"task_name\":\"name-a-second\"}],"
            "\"state\":\"FAILED\"}");
  // An unknown or empty flow id gives an empty list, not an error.
  EXPECT_EQ(reply_text(kList, "nobody"), "{\"items\":[],\"ok\":true}");
  EXPECT_EQ(reply_text(kList, ""), "{\"items\":[],\"ok\":true}");
}

TEST_F(FlowTerminalTest, SamplesKeepTheFirstEightOfEachCategory) {
  bind();
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    // fail5 is lower case, so it counts under FAILED and under other (other is 1), and it still
    // falls within the first eight failure samples.
    add("f", "fail" + n, i == 5 ? "failed" : "FAILED");
    add("f", "cancel" + n, "CANCELLED");
    add("f", "wait" + n, "PENDING");
    add("f", "done" + n, "COMPLETED");
  }
  auto reply = call(kResolve, payload_for("f"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(json::write(*reply->find("counts")),
            "{\"CANCELLED\":10,\"COMPLETED\":10,\"FAILED\":10,\"non_terminal\":10,"
            "\"other\":1,\"total\":40}");
  auto first8 = [](const char* prefix) {
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(prefix + std::to_string(i));
    return ids;
  };
  EXPECT_EQ(sample_ids(*reply, "sample_failures"), first8("fail"));
  EXPECT_EQ(sample_ids(*reply, "sample_cancelled"), first8("cancel"));
  EXPECT_EQ(sample_ids(*reply, "sample_incomplete"), first8("wait"));
  auto list = call(kList, payload_for("f"));
  ASSERT_TRUE(list);
  // Listing is not capped and includes the completed children: 4 × 10 rows.
  EXPECT_EQ(list->find("items")->as_array()->size(), 40u);
}

TEST_F(FlowTerminalTest, OnlyContributingChildrenCount) {
  bind();
  // Only a flag of 0 excludes a row: the value 7 still counts, so the total is 2 and the excluded
  // FAILED row cannot fail the flow.
  add("f", "kept", "COMPLETED", "'task'", "1");
  add("f", "excluded", "FAILED", "'task'", "0");
  add("f", "odd-flag", "COMPLETED", "'task'", "7");
  auto reply = call(kResolve, payload_for("f"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply->find("kind"), json::Value("all_completed"));
  EXPECT_EQ(*reply->find("counts")->find("total"), json::Value(2));

  // A flow whose only rows are excluded is treated exactly like one with no rows: empty and
  // COMPLETED.
  add("g", "only", "FAILED", "'task'", "0");
  EXPECT_EQ(json::write(*call(kResolve, payload_for("g"))),
            "{\"counts\":{\"CANCELLED\":0,\"COMPLETED\":0,\"FAILED\":0,"
            "\"non_terminal\":0,\"other\":0,\"total\":0},\"kind\":\"empty\","
            "\"ok\":true,\"sample_cancelled\":[],\"sample_failures\":[],"
            "\"sample_incomplete\":[],\"state\":\"COMPLETED\"}");
}

// The column is added as nullable, so a NULL flag can be stored; the NULL row counts (total 1,
// child_cancelled), while the 0 row does not.
TEST_F(FlowTerminalTest, NullContributionCounts) {
  db_ = dir_.file("nullable.db");
  ASSERT_TRUE(tarnvale_test::create_host_schema_without_contribute(db_));
  ASSERT_TRUE(tarnvale_test::exec_sql(
      db_, "ALTER TABLE task_runs ADD COLUMN contribute_to_flow_state INTEGER"));
  bind();
  add("f", "null-flag", "CANCELLED", "'task'", "NULL");
  add("f", "zero-flag", "FAILED", "'task'", "0");
  auto reply = call(kResolve, payload_for("f"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply->find("kind"), json::Value("child_cancelled"));
  EXPECT_EQ(*reply->find("counts")->find("total"), json::Value(1));
}

// The first call adds the column as INTEGER NOT NULL DEFAULT 1, so rows written before it existed
// all contribute; the NULL kind is again listed as "task".
TEST_F(FlowTerminalTest, FirstCallAddsTheMissingColumnAndEveryRowContributes) {
  db_ = dir_.file("old.db");
  ASSERT_TRUE(tarnvale_test::create_host_schema_without_contribute(db_));
  ASSERT_TRUE(tarnvale_test::exec_sql(
      db_, "INSERT INTO task_runs(id, flow_run_id, task_name, state) VALUES "
           "('a', 'f', 'x', 'COMPLETED'), ('b', 'f', 'y', 'FAILED')"));
  bind();
  EXPECT_EQ(json::write(*call(kList, payload_for("f"))->find("items")),
            "[{\"child_deployment_run_id\":null,\"id\":\"a\",\"kind\":\"task\","
            "\"state\":\"COMPLETED\",\"task_name\":\"x\"},{\"child_deployment_run_id\":"
            "null,\"id\":\"b\",\"kind\":\"task\",\"state\":\"FAILED\",\"task_name\":"
            "\"y\"}]");
  EXPECT_EQ(query_strings(db_, "SELECT type, \"notnull\", dflt_value FROM "
                               "pragma_table_info('task_runs') WHERE name = "
                               "'contribute_to_flow_state'"),
            (std::vector<Row>{{"INTEGER", "1", "1"}}));
}

// task_runs is a view here, so the column cannot be added; both operations then report the
// select's missing-column error.
TEST_F(FlowTerminalTest, MigrationThatCannotRunLeavesTheSelectToFail) {
  db_ = dir_.file("view.db");
  ASSERT_TRUE(tarnvale_test::create_host_schema_without_table(db_, "task_runs"));
  ASSERT_TRUE(tarnvale_test::exec_sql(
      db_, "CREATE VIEW task_runs AS SELECT 1 AS seq, 'i' AS id, 'f' AS flow_run_id, "
           "'n' AS task_name, 'COMPLETED' AS state, NULL AS kind, "
           "NULL AS child_deployment_run_id"));
  bind();
  for (std::string_view op : {kList, kResolve}) {
    auto r = call(op, payload_for("f"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("no such column: contribute_to_flow_state"))
        << r.error();
  }
}

// Each case plants a good row and then one bad row in a fresh flow; both operations return only
// the error text, naming the select's column index and expression. A NULL kind would be accepted
// because of the COALESCE, but a NULL state fails.
TEST_F(FlowTerminalTest, UnreadableColumnFailsTheWholeOperation) {
  // Columns without a declared type keep whatever storage class they get.
  db_ = dir_.file("untyped.db");
  ASSERT_TRUE(tarnvale_test::create_host_schema_without_table(db_, "task_runs"));
  ASSERT_TRUE(tarnvale_test::exec_sql(
      db_, "CREATE TABLE task_runs (seq INTEGER PRIMARY KEY AUTOINCREMENT, id, "
           "flow_run_id, task_name, state, kind, child_deployment_run_id, "
           "contribute_to_flow_state INTEGER NOT NULL DEFAULT 1)"));
  bind();
  struct Case {
    const char* id;
    const char* task_name;
    const char* state;
    const char* kind;
    const char* deployment;
    const char* error;
  };
  const Case cases[] = {
      {"NULL", "'n'", "'FAILED'", "'task'", "NULL",
       "Invalid column type Null at index: 0, name: id"},
      {"'b'", "5", "'FAILED'", "'task'", "NULL",
       "Invalid column type Integer at index: 1, name: task_name"},
      {"'c'", "'n'", "1.5", "'task'", "NULL",
       "Invalid column type Real at index: 2, name: state"},
      {"'d'", "'n'", "NULL", "'task'", "NULL",
       "Invalid column type Null at index: 2, name: state"},
      {"'e'", "'n'", "'FAILED'", "7", "NULL",
       "Invalid column type Integer at index: 3, name: COALESCE(kind, 'task')"},
      {"'f'", "'n'", "'FAILED'", "X'6b'", "NULL",
       "Invalid column type Blob at index: 3, name: COALESCE(kind, 'task')"},
      {"'g'", "'n'", "'FAILED'", "'task'", "X'00'",
       "Invalid column type Blob at index: 4, name: child_deployment_run_id"},
      {"'h'", "'n'", "'FAILED'", "'task'", "42",
       "Invalid column type Integer at index: 4, name: child_deployment_run_id"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string flow = "bad-" + std::to_string(n++);
    SCOPED_TRACE(c.error);
    add(flow, flow + "-good", "COMPLETED");  // read before the bad row, then dropped
    ASSERT_TRUE(tarnvale_test::exec_sql(
        db_, std::string("INSERT INTO task_runs(id, flow_run_id, task_name, state, "
                         "kind, child_deployment_run_id) VALUES(") +
                 c.id + ", " + sql_text(flow) + ", " + c.task_name + ", " + c.state +
                 ", " + c.kind + ", " + c.deployment + ")"));
    for (std::string_view op : {kList, kResolve}) {
      auto r = call(op, payload_for(flow));
      EXPECT_EQ(r ? json::write(*r) : r.error(), c.error) << op;
    }
  }

  // A task_name holding a byte that is never valid in UTF-8 fails as a text conversion at index 1,
  // not as a type mismatch.
  add("utf", "utf-bad", "COMPLETED");
  ASSERT_TRUE(tarnvale_test::exec_sql(
      db_, "UPDATE task_runs SET task_name = CAST(X'ff' AS TEXT) WHERE id = 'utf-bad'"));
  auto r = call(kList, payload_for("utf"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Conversion error from type Text at index: 1, "))
      << r.error();
}

TEST_F(FlowTerminalTest, RequestErrors) {
  // Not bound: the operation names itself, before the payload is looked at.
  EXPECT_EQ(call(kList, json::Object{}).error(),
            "list_contributing_children requires bind_db");
  EXPECT_EQ(call(kResolve, payload_for("f")).error(),
            "resolve_flow_terminal_state requires bind_db");

  bind();
  // These payloads are a missing key, an integer, a null and an array instead of an object; each
  // gets the same error from both operations.
  for (const json::Value& payload :
       {json::Value(json::Object{}), json::Value(json::Object{{"flow_run_id", 5}}),
        json::Value(json::Object{{"flow_run_id", nullptr}}),
        json::Value(json::Array{"f"})}) {
    EXPECT_EQ(call(kList, payload).error(), "missing flow_run_id");
    EXPECT_EQ(call(kResolve, payload).error(), "missing flow_run_id");
  }
  // An unknown operation name is reported with the name included.
  EXPECT_EQ(call("other_op", payload_for("f")).error(), "unknown control op: other_op");
}

}  // namespace
}  // namespace tarnvale
