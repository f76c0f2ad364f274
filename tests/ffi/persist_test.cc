// The persist operations, their batches and bind_db, through the C exports,
// against real SQLite files and the PostgreSQL test server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/ffi_support.h"
#include "support/fixture.h"

using tarnvale_test::dispatch_error;
using tarnvale_test::Engine;
using tarnvale_test::query_strings;
using tarnvale_test::TempDir;
using tarnvale_test::OK;

namespace {

// Runs the persisting control operations and bind_db through an Engine, then reads the SQLite file
// with query_strings to see which rows, events, logs and artifacts were written. Each PersistTest
// gets a temporary directory and a database with the host schema. Most tests bind it, while others
// give db_path in the payload for one call. The helpers build records and transition requests for
// the fixed flow F and task T, with tok(n) supplying distinct tokens. The PostgreSQL tests check
// binding per authentication method, that no error reply carries the password, and that switching
// backends keeps memory.
const std::string F = "6f1c2b1e-8c3b-4a8e-9d55-0b5a1f6f1c01";
const std::string T = "7a2d3c4f-1b2c-4d3e-8f40-5a6b7c8d9e02";
// Same token layout as in direct_test; buf leaves room beyond the 37 bytes needed.
std::string tok(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// name and state are spliced in unescaped, so they must not contain quotes.
std::string flow_json(const std::string& state, int version, const std::string& name = "f") {
  return R"({"id":")" + F + R"(","name":")" + name + R"(","state":")" + state +
         R"(","version":)" + std::to_string(version) + "}";
}

// task_key extract is where the artifact key extract-result checked later comes from.
std::string task_json(const std::string& state, int version) {
  return R"({"id":")" + T + R"(","flow_run_id":")" + F + R"(","task_key":"extract","state":")" +
         state + R"(","version":)" + std::to_string(version) + "}";
}

// expected is raw JSON text, so the default sends a JSON null and "3" sends the number 3.
std::string flow_request(const std::string& to, int token, const std::string& expected = "null") {
  return R"({"run_id":")" + F + R"(","to_state":")" + to + R"(","expected_version":)" +
         expected + R"(,"transition_token":")" + tok(token) + R"(","transition_kind":"k"})";
}

// Sends no expected_version key at all.
std::string task_request(const std::string& to, int token) {
  return R"({"task_run_id":")" + T + R"(","to_state":")" + to + R"(","transition_token":")" +
         tok(token) + R"(","transition_kind":"k"})";
}

std::string bind_path(const std::string& path) { return R"({"db_path":")" + path + "\"}"; }

// -1 marks an empty result, kept apart from a real count of 0.
int count(const std::string& db, const std::string& table) {
  auto rows = query_strings(db, "SELECT count(*) FROM " + table);
  return rows.empty() ? -1 : std::stoi(*rows[0][0]);
}

// Keeps a missing row apart from a SQL NULL in expectations.
std::string cell(const std::string& db, const std::string& sql) {
  auto rows = query_strings(db, sql);
  if (rows.empty() || rows[0].empty()) return "<no row>";
  return rows[0][0] ? *rows[0][0] : "<null>";
}

// Members are destroyed in reverse order, so the engine is freed before dir is.
class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.file("runs.db");
    ASSERT_TRUE(tarnvale_test::create_host_schema(db));
  }
  TempDir dir;
  std::string db;
  Engine e;
};

TEST_F(PersistTest, CreateOperationsOnBoundConnectionAndByPath) {
  // Unbound: the payload's db_path opens the file for one call.
  EXPECT_EQ(e("create_flow_run_persist", R"({"db_path":")" + db + R"(","run":)" +
                                             flow_json("PENDING", 0) + "}"),
            OK);
  ASSERT_EQ(e("bind_db", bind_path(db)), R"({"backend":"sqlite","ok":true})");
  // Bound: another db_path in the payload is not used.
  std::string other = dir.file("other.db");
  ASSERT_TRUE(tarnvale_test::create_host_schema(other));
  std::string task = task_json("PENDING", 0);
  // Inserted right after the opening brace, giving {"db_path":"...","id":... so the record itself
  // stays valid.
  task.insert(1, R"("db_path":")" + other + R"(",)");
  EXPECT_EQ(e("create_task_run_persist", task), OK);
  EXPECT_EQ(count(db, "task_runs"), 1);
  EXPECT_EQ(count(other, "task_runs"), 0);
  // A second create replaces memory but the row written first stays.
  EXPECT_EQ(e("create_flow_run_persist", flow_json("RUNNING", 3, "renamed")), OK);
  // Joining the three columns lets one comparison cover name, state and version of the first
  // write.
  EXPECT_EQ(cell(db, "SELECT name || ':' || state || ':' || version FROM flow_runs"),
            "f:PENDING:0");
  // Version 4 after expected_version 3 shows memory holds the replaced RUNNING record.
  EXPECT_NE(e("set_flow_state", flow_request("PAUSED", 1, "3")).find("\"version\":4"),
            std::string::npos);
}

TEST_F(PersistTest, TaskCreateExtras) {
  ASSERT_EQ(e("bind_db", bind_path(db)), R"({"backend":"sqlite","ok":true})");
  // In these cases the string "no" and an absent key both store 1, and only a JSON false stores 0.
  struct Case { std::string extra; std::string id; std::string want; };
  const std::vector<Case> cases = {
      {R"("contribute_to_flow_state":"no")", "00000000-0000-4000-8000-0000000000a1", "1"},
      {R"("contribute_to_flow_state":false)", "00000000-0000-4000-8000-0000000000a2", "0"},
      {R"("kind":"gate","planned_node_id":"n1")", "00000000-0000-4000-8000-0000000000a3", "1"},
  };
  for (const auto& c : cases) {
    // The record is nested under task and the extras sit beside it at the top level.
    std::string payload = R"({"task":{"id":")" + c.id + R"(","flow_run_id":")" + F +
                          R"(","task_key":"k","state":"PENDING","version":0},)" + c.extra + "}";
    ASSERT_EQ(e("create_task_run_persist", payload), OK);
    EXPECT_EQ(cell(db, "SELECT contribute_to_flow_state FROM task_runs WHERE id = '" + c.id + "'"),
              c.want);
  }
  EXPECT_EQ(cell(db, "SELECT kind || ':' || planned_node_id FROM task_runs WHERE id = "
                     "'00000000-0000-4000-8000-0000000000a3'"),
            "gate:n1");
}

TEST_F(PersistTest, TransitionsWriteRowsEventsLogsAndArtifacts) {
  ASSERT_EQ(e("bind_db", bind_path(db)), R"({"backend":"sqlite","ok":true})");
  ASSERT_EQ(e("create_flow_run_persist", flow_json("PENDING", 0)), OK);
  ASSERT_EQ(e("create_task_run_persist", task_json("PENDING", 0)), OK);
  // Wrapping under request works without db_path because the engine is bound.
  EXPECT_EQ(e("set_flow_state_persist", R"({"request":)" + flow_request("RUNNING", 1, "0") + "}"),
            R"({"current_state":"RUNNING","ok":true,"status":"applied","version":1})");
  EXPECT_EQ(cell(db, "SELECT message FROM logs"), "Flow state transition PENDING -> RUNNING");
  // event_type is read before the request.
  EXPECT_EQ(e("set_task_state_persist", task_request("RUNNING", 2)),
            dispatch_error("missing string field event_type"));
  // data is sent with b before a but the artifact summary reads back with a first, so the summary
  // is rewritten rather than copied.
  std::string payload = R"({"event_type":"task_completed","data":{"b":1,"a":2},"request":)" +
                        task_request("RUNNING", 2) + "}";
  EXPECT_EQ(e("set_task_state_persist", payload),
            R"({"current_state":"RUNNING","ok":true,"status":"applied","version":1})");
  // The same token again is answered as a duplicate at version 1, and no second event is written,
  // leaving two events in all.
  EXPECT_EQ(e("set_task_state_persist", payload),
            R"({"current_state":"RUNNING","ok":true,"status":"duplicate","version":1})");
  EXPECT_EQ(count(db, "events"), 2);
  EXPECT_EQ(cell(db, "SELECT key || ' ' || summary FROM artifacts"),
            R"(extract-result {"a":2,"b":1})");
  EXPECT_EQ(cell(db, "SELECT state || ':' || version FROM task_runs"), "RUNNING:1");
}

TEST_F(PersistTest, FailedWriteKeepsMemoryAndReplaysAsDuplicate) {
  std::string broken = dir.file("broken.db");
  // The file lacks the events table, so the transition's write fails.
  ASSERT_TRUE(tarnvale_test::create_host_schema_without_table(broken, "events"));
  ASSERT_EQ(e("register_flow", flow_json("PENDING", 0)), OK);
  std::string payload = R"({"db_path":")" + broken + R"(","request":)" +
                        flow_request("RUNNING", 1) + "}";
  std::string reply = e("set_flow_state_persist", payload);
  EXPECT_EQ(reply.rfind(R"({"error":{"code":"persistence","message":"no such table: events)", 0), 0u)
      << reply;
  // Memory applied the transition before the write failed, so resending answers it as a duplicate.
  EXPECT_EQ(e("set_flow_state_persist", payload),
            R"({"current_state":"RUNNING","ok":true,"status":"duplicate","version":1})");
  // A failed create keeps the record in memory.
  EXPECT_EQ(e("create_flow_run_persist", R"({"db_path":"/nonexistent-dir/x.db","run":)" +
                                             flow_json("PAUSED", 9) + "}"),
            dispatch_error("persist flow create failed: unable to open database file: "
                           "/nonexistent-dir/x.db"));
  // expected_version 9 matches the PAUSED record from the failed create, showing memory kept it.
  EXPECT_NE(e("set_flow_state", flow_request("RUNNING", 2, "9")).find("\"status\":\"applied\""),
            std::string::npos);
}

TEST_F(PersistTest, ManifestKeys) {
  const std::string base = R"({"db_path":")" + db + R"(","flow_run_id":")" + F + R"(",)";
  // Keys are checked by name, and forecast_json is reported first when absent.
  EXPECT_EQ(e("save_flow_manifest_persist", base + R"("manifest_json":"{}"})"),
            dispatch_error("missing string field forecast_json"));
  // A numeric 1 is refused; fallback_required must be a JSON boolean.
  EXPECT_EQ(e("save_flow_manifest_persist",
              base + R"("manifest_json":"m","forecast_json":"f","warnings_json":"w",)"
                     R"("fallback_required":1,"source":"s"})"),
            dispatch_error("missing bool field fallback_required"));
  // Two saves for the same flow run; the stored forecast need not be valid JSON.
  for (const char* m : {"m1", "m2"}) {
    EXPECT_EQ(e("save_flow_manifest_persist",
                base + R"("manifest_json":")" + m + R"(","forecast_json":"not json",)"
                       R"("warnings_json":"[]","fallback_required":true,"source":"s"})"),
              OK);
  }
  // One row holding the second manifest, the raw forecast text and fallback 1 concatenates to
  // 1m2not json1.
  EXPECT_EQ(cell(db, "SELECT count(*) || manifest_json || forecast_json || fallback_required "
                     "FROM dag_manifests"),
            "1m2not json1");
}

TEST_F(PersistTest, BindFailureKeepsEarlierBinding) {
  ASSERT_EQ(e("bind_db", bind_path(db)), R"({"backend":"sqlite","ok":true})");
  EXPECT_EQ(e("bind_db", bind_path("/nonexistent-dir/x.db")),
            dispatch_error("unable to open database file: /nonexistent-dir/x.db"));
  ASSERT_EQ(e("register_flow", flow_json("PENDING", 0)), OK);
  // Without a db_path this write goes to the file bound first, proving the failed bind did not
  // replace it.
  EXPECT_EQ(e("create_flow_run_persist", flow_json("PENDING", 0)), OK);
  EXPECT_EQ(count(db, "flow_runs"), 1);
  // The earlier binding left the file in WAL journal mode.
  EXPECT_EQ(cell(db, "PRAGMA journal_mode"), "wal");
}

TEST_F(PersistTest, FlowBatchRollsBackOnRefusal) {
  ASSERT_EQ(e("bind_db", bind_path(db)), R"({"backend":"sqlite","ok":true})");
  ASSERT_EQ(e("create_flow_run_persist", flow_json("SCHEDULED", 0)), OK);
  EXPECT_EQ(e("set_flow_states_persist_batch", R"({"items":[]})"), R"({"ok":true,"results":[]})");
  // Item one moves SCHEDULED to PENDING at version 0, making memory version 1, so item two's
  // expected 5 conflicts at index 1.
  std::string items = R"({"items":[{"request":)" + flow_request("PENDING", 1, "0") +
                      R"(},{"request":)" + flow_request("RUNNING", 2, "5") + "}]}";
  EXPECT_EQ(e("set_flow_states_persist_batch", items),
            R"({"error":{"actual":1,"code":"version_conflict","expected":5,"message":)"
            R"("optimistic concurrency check failed: expected 5, got 1"},"index":1,"ok":false})");
  // The refusal rolls back the whole batch, so the first item's row change never reaches the file.
  EXPECT_EQ(cell(db, "SELECT state FROM flow_runs"), "SCHEDULED");
  EXPECT_EQ(count(db, "events"), 0);
  EXPECT_EQ(count(db, "logs"), 0);
  // Memory kept the first item: resending answers it as a duplicate.
  items = R"({"items":[{"request":)" + flow_request("PENDING", 1, "0") + R"(},{"request":)" +
          flow_request("RUNNING", 3, "1") + "}]}";
  // Item one is a duplicate at version 1, and item two's expected 1 applies to version 2.
  EXPECT_EQ(e("set_flow_states_persist_batch", items),
            R"({"ok":true,"results":[{"current_state":"PENDING","ok":true,"status":"duplicate",)"
            R"("version":1},{"current_state":"RUNNING","ok":true,"status":"applied","version":2}]})");
  EXPECT_EQ(cell(db, "SELECT state || version FROM flow_runs"), "RUNNING2");
  // Only one event, because item one's transition was never written to the file.
  EXPECT_EQ(count(db, "events"), 1);
}

TEST_F(PersistTest, BatchItemErrors) {
  ASSERT_EQ(e("bind_db", bind_path(db)), R"({"backend":"sqlite","ok":true})");
  ASSERT_EQ(e("create_task_run_persist", task_json("PENDING", 0)), OK);
  struct Case { std::string op, payload, want; };
  // The task batch reads event_type before request, so item 5 is reported under event_type while
  // the flow batch reports the request.
  const std::vector<Case> cases = {
      {"set_task_states_persist_batch", R"({"items":[5]})", "missing event_type at index 0"},
      {"set_flow_states_persist_batch", R"({"items":[5]})", "missing request at index 0"},
      {"set_flow_states_persist_batch", R"({"items":[{"request":{}}]})",
       "invalid request at index 0: missing field `run_id`"},
      {"set_flow_states_persist_batch", R"({"items":7})", "missing array field items"},
  };
  for (const auto& c : cases) EXPECT_EQ(e(c.op, c.payload), dispatch_error(c.want)) << c.payload;
  std::string items = R"({"items":[{"event_type":"task_started","request":)" +
                      task_request("RUNNING", 1) +
                      R"(},{"event_type":"task_completed","request":)" +
                      task_request("COMPLETED", 2) + "}]}";
  EXPECT_EQ(e("set_task_states_persist_batch", items),
            R"({"ok":true,"results":[{"current_state":"RUNNING","ok":true,"status":"applied",)"
            R"("version":1},{"current_state":"COMPLETED","ok":true,"status":"applied","version":2}]})");
  // Without data the task_completed artifact summary is an empty object.
  EXPECT_EQ(cell(db, "SELECT summary FROM artifacts"), "{}");
  // One log per applied task transition.
  EXPECT_EQ(count(db, "logs"), 2);
}

TEST_F(PersistTest, BatchWriteFailureRollsBackWithIndex) {
  std::string broken = dir.file("broken.db");
  ASSERT_TRUE(tarnvale_test::create_host_schema_without_table(broken, "logs"));
  ASSERT_EQ(e("register_flow", flow_json("PENDING", 0)), OK);
  std::string reply = e("set_flow_states_persist_batch",
                        R"({"db_path":")" + broken + R"(","items":[{"request":)" +
                            flow_request("RUNNING", 1) + "}]}");
  EXPECT_EQ(reply.rfind(R"({"error":{"code":"persistence","message":"no such table: logs)", 0), 0u)
      << reply;
  // Write failures carry the index of the failing item like refusals do.
  EXPECT_NE(reply.find(R"("index":0,"ok":false})"), std::string::npos);
  // The file has an events table, and no event row remains after the failed batch.
  EXPECT_EQ(count(broken, "events"), 0);
}

// ---- PostgreSQL binding ----

TEST(PostgresBind, EachAuthenticationMethod) {
  TARNVALE_REQUIRE_PG();
  for (const char* role : {"scram", "md5", "password", "osuser"}) {
    std::string url = tarnvale_test::pg_test_url(role);
    ASSERT_FALSE(url.empty()) << role;
    Engine e;
    // With both keys given, database_url wins and the postgres backend is reported.
    EXPECT_EQ(e("bind_db", R"({"database_url":")" + url + R"(","db_path":"x.db"})"),
              R"({"backend":"postgres","ok":true})")
        << role;
  }
}

TEST(PostgresBind, WrongPasswordNeverEchoed) {
  TARNVALE_REQUIRE_PG("scram");
  std::string url = tarnvale_test::pg_test_url("scram");
  // postgres://tv_scram:<pw>@host... -> a wrong password with an escape.
  size_t colon = url.find(':', std::string("postgres://").size());
  size_t at = url.find('@');
  ASSERT_NE(colon, std::string::npos);
  // The bad password contains a percent escape, so the checks below look for the text on each side
  // of it.
  std::string bad = url.substr(0, colon + 1) + "Wr0ng%40Secret" + url.substr(at);
  Engine e;
  std::string reply = e("bind_db", R"({"database_url":")" + bad + "\"}");
  EXPECT_EQ(reply.rfind(R"({"error":{"code":"dispatch","message":)", 0), 0u) << reply;
  EXPECT_EQ(reply.find("Wr0ng"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("Secret"), std::string::npos) << reply;
}

// A password holding a raw '/', '@' or '?' makes libpq read pieces of it as
// host, port, database or parameter, and its error text quotes them. No
// reply may carry the password or any three characters of it, in any
// spelling; where libpq reads the URL as meant, its own text stands.
TEST(PostgresBind, PasswordWithReservedCharactersNeverEchoed) {
  TARNVALE_REQUIRE_PG("scram");
  const std::string url = tarnvale_test::pg_test_url("scram");
  const size_t colon = url.find(':', std::string("postgres://").size());
  const size_t at = url.find('@');
  ASSERT_NE(colon, std::string::npos);
  const std::string ambiguous = dispatch_error(
      "could not connect: the connection URL is ambiguous (percent-encode "
      "any '@', '/' or '?' in its user name, password or parameters)");
  const std::string refused = "password authentication failed";
  struct Case {
    const char* password;  // as written in the URL
    const char* decoded;
    bool read_as_meant;
  };
  const Case cases[] = {
      {"zq7k/xw9v", "zq7k/xw9v", false},                  // port "zq7k"
      {"zq7k/xw9v@jj8d", "zq7k/xw9v@jj8d", false},        // both, '/' first
      {"zq7k@xw9vhq/jj8d", "zq7k@xw9vhq/jj8d", false},  // host "xw9vhq"
      {"zq7k?xw9v/jj8d", "zq7k?xw9v/jj8d", false},        // parameter "xw9v/jj8d@..."
      {"zq7k#xw9v/jj8d", "zq7k#xw9v/jj8d", false},        // port "zq7k#xw9v"
      {"zq7k:xw9v/jj8d", "zq7k:xw9v/jj8d", false},        // port "zq7k:xw9v"
      {"z%71%37k/xw9v", "zq7k/xw9v", false},              // port decoded
      {"77,xw9vhq/jj8d", "77,xw9vhq/jj8d", false},    // a second host
      {"zq7k%2Fxw9v", "zq7k/xw9v", true},
      {"zq7k%40xw9v%2Fjj8d", "zq7k@xw9v/jj8d", true},
      {"zq7k?xw9v", "zq7k?xw9v", true},
      {"zq7k#xw9v@jj8d", "zq7k#xw9v@jj8d", false},        // host "jj8d"
      {"zq7k%3Fxw9v%23jj8d", "zq7k?xw9v#jj8d", true},
  };
  // Each case puts a fresh password between the user name and the host part of the test URL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    Engine e;
    std::string reply = e("bind_db", R"({"database_url":")" + url.substr(0, colon + 1) +
                                         c.password + url.substr(at) + "\"}");
    // Every three-character window of both spellings is searched, e.g. a nine-character password
    // gives seven windows.
    for (std::string spelling : {c.password, c.decoded}) {
      for (size_t i = 0; i + 3 <= spelling.size(); ++i) {
        EXPECT_EQ(reply.find(spelling.substr(i, 3)), std::string::npos)
            << spelling.substr(i, 3) << " in " << reply;
      }
    }
    // A URL libpq reads as meant yields its authentication failure text; any other yields the
    // fixed ambiguous-URL reply.
    if (c.read_as_meant) {
      EXPECT_NE(reply.find(refused), std::string::npos) << reply;
    } else {
      EXPECT_EQ(reply, ambiguous);
    }
  }
}

TEST(PostgresBind, BackendsReplaceEachOther) {
  TARNVALE_REQUIRE_PG("scram");
  TempDir dir;
  std::string db = dir.file("runs.db");
  ASSERT_TRUE(tarnvale_test::create_host_schema(db));
  Engine e;
  ASSERT_EQ(e("register_flow", flow_json("PENDING", 0)), OK);
  ASSERT_EQ(e("bind_db", bind_path(db)), R"({"backend":"sqlite","ok":true})");
  ASSERT_EQ(e("bind_db", R"({"database_url":")" + tarnvale_test::pg_test_url("scram") + "\"}"),
            R"({"backend":"postgres","ok":true})");
  // On the postgres backend the persist operation falls through to the fallback error rather than
  // dispatch.
  EXPECT_EQ(e("set_flow_state_persist", flow_request("RUNNING", 1)),
            R"({"error":{"code":"fallback","message":"unknown control op: set_flow_state_persist"},"ok":false})");
  EXPECT_EQ(e("gcl_list", "{}"), dispatch_error("gcl_list requires bind_db"));
  EXPECT_EQ(e("resolve_flow_terminal_state", "{}"),
            dispatch_error("resolve_flow_terminal_state requires bind_db"));
  // In-memory operations go on; memory survives each bind.
  EXPECT_EQ(e("set_flow_state", flow_request("RUNNING", 1)),
            R"({"current_state":"RUNNING","ok":true,"status":"applied","version":1})");
  ASSERT_EQ(e("bind_db", bind_path(db)), R"({"backend":"sqlite","ok":true})");
  // Rebinding SQLite makes persist operations write again.
  EXPECT_EQ(e("create_flow_run_persist", flow_json("PENDING", 0)), OK);
  EXPECT_EQ(count(db, "flow_runs"), 1);
}

}  // namespace
