// The ten query kinds over rows shaped like the persistence writers' rows:
// exact answer texts, filters, and the column errors of odd rows.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/fixture.h"
#include "support/json_texts.h"
#include "ui_read/ui_read.h"

namespace tarnvale {
namespace {

using tarnvale_test::create_host_schema;
using tarnvale_test::exec_sql;
using tarnvale_test::TempDir;

// Checks the exact answer text of run_ui_query for each query kind against a new SQLite file that
// SetUp builds with the host schema. Tests seed rows through seed_history or raw SQL through sql,
// then compare q's text (the answer, or "ERR:" plus the error) with texts built by params and
// page. Paged kinds answer {"items":[...],"next_cursor":...}, tasks and the artifact lists answer
// bare arrays, and the detail kinds answer a bare object or null. Item keys come in sorted order,
// and column errors name the failing column's class and SELECT position, which pins the order in
// which columns are checked.
constexpr std::string_view kFlow = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kFlow2 = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kTask = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kTask2 = "44444444-4444-4444-8444-444444444444";

class KindsTest : public ::testing::Test {
 protected:
  // Runs before each test. db_ names a file in this test's own temporary directory, and a failed
  // schema setup is fatal here, so gtest skips that test's body.
  void SetUp() override {
    db_ = dir_.file("runs.db");
    ASSERT_TRUE(create_host_schema(db_));
  }

  // The ASSERT returns only from this helper: a failing statement is recorded as a failure, but
  // the calling test keeps going.
  void sql(std::string_view text) { ASSERT_TRUE(exec_sql(db_, text)); }

  // The answer text, or "ERR:" and the error text.
  std::string q(std::string_view kind, std::string_view params) {
    // Folding the result into one string lets a single EXPECT_EQ check either an answer or an
    // exact error text.
    auto r = run_ui_query(db_, kind, params);
    return r ? *r : "ERR:" + r.error();
  }

  // Two flow runs; the first with two task runs, transitions persisted the
  // way the writers do (events, logs, a result artifact on completion).
  void seed_history() {
    // The child flow run names the first run as parent and root and the extract task run as its
    // parent task, at depth 1. The load task run is stored with a NULL kind and points at the
    // child run, yet the task_runs answer still shows kind "task" for it. Logs l1 to l3 belong to
    // the first run and l4 to the child, so flow filters have rows to exclude. Artifact a2 has no
    // task run and a NULL summary.
    sql(R"(
INSERT OR IGNORE INTO flow_runs(id,name,state,version,created_at,updated_at,parent_flow_run_id,parent_task_run_id,root_flow_run_id,execution_mode,depth)
  VALUES('11111111-1111-4111-8111-111111111111','etl','RUNNING',2,'2024-05-01T10:00:00.000000Z','2024-05-01T10:00:05.000000Z',NULL,NULL,NULL,NULL,0);
INSERT OR IGNORE INTO flow_runs(id,name,state,version,created_at,updated_at,parent_flow_run_id,parent_task_run_id,root_flow_run_id,execution_mode,depth)
  VALUES('22222222-2222-4222-8222-222222222222','etl-child','PENDING',1,'2024-05-01T10:01:00.000000Z','2024-05-01T10:01:00.000000Z','11111111-1111-4111-8111-111111111111','33333333-3333-4333-8333-333333333333','11111111-1111-4111-8111-111111111111','subflow',1);
INSERT OR IGNORE INTO task_runs(id,flow_run_id,task_name,planned_node_id,state,version,created_at,updated_at,kind,child_flow_run_id,child_deployment_run_id,gate_open_at,contribute_to_flow_state)
  VALUES('33333333-3333-4333-8333-333333333333','11111111-1111-4111-8111-111111111111','extract','node-1','COMPLETED',3,'2024-05-01T10:00:01.000000Z','2024-05-01T10:00:04.000000Z','task',NULL,NULL,NULL,1);
INSERT OR IGNORE INTO task_runs(id,flow_run_id,task_name,planned_node_id,state,version,created_at,updated_at,kind,child_flow_run_id,child_deployment_run_id,gate_open_at,contribute_to_flow_state)
  VALUES('44444444-4444-4444-8444-444444444444','11111111-1111-4111-8111-111111111111','load',NULL,'FAILED',2,'2024-05-01T10:00:02.000000Z','2024-05-01T10:00:06.000000Z',NULL,'22222222-2222-4222-8222-222222222222','dr-1',NULL,1);
INSERT OR IGNORE INTO events(event_id,run_id,task_run_id,from_state,to_state,event_type,kind,data,timestamp)
  VALUES('e1','11111111-1111-4111-8111-111111111111',NULL,'PENDING','RUNNING',NULL,'start','{}','2024-05-01T10:00:00.500000Z');
INSERT OR IGNORE INTO events(event_id,run_id,task_run_id,from_state,to_state,event_type,kind,data,timestamp)
  VALUES('e2','11111111-1111-4111-8111-111111111111','33333333-3333-4333-8333-333333333333','RUNNING','COMPLETED','task_completed',NULL,'{"rows":12}','2024-05-01T10:00:04.000000Z');
INSERT INTO logs(id,flow_run_id,task_run_id,level,message,timestamp)
  VALUES('l1','11111111-1111-4111-8111-111111111111',NULL,'INFO','Flow state transition PENDING -> RUNNING','2024-05-01T10:00:00.600000Z');
INSERT INTO logs(id,flow_run_id,task_run_id,level,message,timestamp)
  VALUES('l2','11111111-1111-4111-8111-111111111111','33333333-3333-4333-8333-333333333333','INFO','extract: task_completed','2024-05-01T10:00:04.100000Z');
INSERT INTO logs(id,flow_run_id,task_run_id,level,message,timestamp)
  VALUES('l3','11111111-1111-4111-8111-111111111111','44444444-4444-4444-8444-444444444444','ERROR','load: task_failed','2024-05-01T10:00:06.100000Z');
INSERT INTO logs(id,flow_run_id,task_run_id,level,message,timestamp)
  VALUES('l4','22222222-2222-4222-8222-222222222222',NULL,'INFO','other flow','2024-05-01T10:01:00.100000Z');
INSERT INTO artifacts(id,flow_run_id,task_run_id,artifact_type,key,summary,created_at)
  VALUES('a1','11111111-1111-4111-8111-111111111111','33333333-3333-4333-8333-333333333333','result','extract-result','{"rows":12}','2024-05-01T10:00:04.200000Z');
INSERT INTO artifacts(id,flow_run_id,task_run_id,artifact_type,key,summary,created_at)
  VALUES('a2','11111111-1111-4111-8111-111111111111',NULL,'report','flow-report',NULL,'2024-05-01T10:00:07.000000Z');
)");
  }

  // SetUp fills db_ with a path inside dir_, and every helper passes that path to run_ui_query.
  TempDir dir_;
  std::string db_;
};

// Builds a one-key JSON object without escaping, so values must hold no quote or backslash. For
// example, params("flow_run_id", "f") gives {"flow_run_id":"f"}.
std::string params(std::string_view key, std::string_view value) {
  return "{\"" + std::string(key) + "\":\"" + std::string(value) + "\"}";
}

// Expected log items. Keys come in sorted order, a NULL task_run_id answers as null, and seq never
// shows as a key even though the statement selects it.
constexpr std::string_view kL1 =
    R"({"flow_run_id":"11111111-1111-4111-8111-111111111111","id":"l1","level":"INFO","message":"Flow state transition PENDING -> RUNNING","task_run_id":null,"timestamp":"2024-05-01T10:00:00.600000Z"})";
constexpr std::string_view kL2 =
    R"({"flow_run_id":"11111111-1111-4111-8111-111111111111","id":"l2","level":"INFO","message":"extract: task_completed","task_run_id":"33333333-3333-4333-8333-333333333333","timestamp":"2024-05-01T10:00:04.100000Z"})";
constexpr std::string_view kL3 =
    R"({"flow_run_id":"11111111-1111-4111-8111-111111111111","id":"l3","level":"ERROR","message":"load: task_failed","task_run_id":"44444444-4444-4444-8444-444444444444","timestamp":"2024-05-01T10:00:06.100000Z"})";

// Puts commas between the item texts without escaping them, then appends the cursor as raw JSON
// text, so a string cursor must bring its own quotes. page({kL2}) gives
// {"items":[<kL2>],"next_cursor":null}, and the default null is what a page shorter than its limit
// carries.
std::string page(std::initializer_list<std::string_view> items, std::string_view cursor = "null") {
  std::string out = "{\"items\":[";
  bool first = true;
  for (auto item : items) {
    if (!first) out += ',';
    first = false;
    out += item;
  }
  return out + "],\"next_cursor\":" + std::string(cursor) + "}";
}

// Items come newest first by seq: l3, l2, l1. The optional task_run_id and level filters narrow
// the flow's rows together, and an unknown flow run id answers an empty page, not an error.
TEST_F(KindsTest, LogsAnswerNewestFirstWithFilters) {
  seed_history();
  EXPECT_EQ(q("logs", params("flow_run_id", kFlow)), page({kL3, kL2, kL1}));
  EXPECT_EQ(q("logs", R"({"flow_run_id":")" + std::string(kFlow) + R"(","task_run_id":")" +
                          std::string(kTask) + R"("})"),
            page({kL2}));
  EXPECT_EQ(q("logs", R"({"flow_run_id":")" + std::string(kFlow) + R"(","level":"ERROR"})"),
            page({kL3}));
  // Levels compare as stored: no case folding.
  EXPECT_EQ(q("logs", R"({"flow_run_id":")" + std::string(kFlow) + R"(","level":"info"})"),
            page({}));
  EXPECT_EQ(q("logs", params("flow_run_id", "nope")), page({}));
}

// The error names the column's class and its place in the SELECT list, where seq is 0, so level is
// 4. One bad row fails the whole page rather than being skipped.
TEST_F(KindsTest, LogsRowWithNullLevelFailsTheQuery) {
  seed_history();
  sql("INSERT INTO logs(id,flow_run_id,task_run_id,level,message,timestamp) VALUES("
      "'l5','11111111-1111-4111-8111-111111111111',NULL,NULL,'m','t')");
  EXPECT_EQ(q("logs", params("flow_run_id", kFlow)),
            "ERR:Invalid column type Null at index: 4, name: level");
  // The connection stays usable for the next query.
  EXPECT_EQ(q("logs", params("flow_run_id", kFlow2)),
            page({R"({"flow_run_id":"22222222-2222-4222-8222-222222222222","id":"l4","level":"INFO","message":"other flow","task_run_id":null,"timestamp":"2024-05-01T10:01:00.100000Z"})"}));
}

// Flow-level events (task_run_id null) and task-level events of one run come back in one page,
// newest first. data answers as a JSON value, not as a quoted string.
TEST_F(KindsTest, EventsOfFlowAndTasksComeMixed) {
  seed_history();
  EXPECT_EQ(
      q("events", params("flow_run_id", kFlow)),
      page({R"({"data":{"rows":12},"event_id":"e2","event_type":"task_completed","from_state":"RUNNING","kind":null,"run_id":"11111111-1111-4111-8111-111111111111","task_run_id":"33333333-3333-4333-8333-333333333333","timestamp":"2024-05-01T10:00:04.000000Z","to_state":"COMPLETED"})",
            R"({"data":{},"event_id":"e1","event_type":null,"from_state":"PENDING","kind":"start","run_id":"11111111-1111-4111-8111-111111111111","task_run_id":null,"timestamp":"2024-05-01T10:00:00.500000Z","to_state":"RUNNING"})"}));
}

// Each stored literal maps to the data answered. NULL, unparseable text and the empty string
// become {}, JSON null stays null, and other values are parsed and written anew, so object keys
// come out sorted and spaces around a scalar drop away.
TEST_F(KindsTest, EventDataIsParsedWithFallbackToEmptyObject) {
  struct Case {
    std::string_view stored;  // SQL literal
    std::string_view data;
  } cases[] = {
      {"NULL", "{}"},          {"'{}'", "{}"},
      {"'null'", "null"},      {"'[1,2]'", "[1,2]"},
      {"'{oops'", "{}"},       {"''", "{}"},
      {"'{\"b\":1,\"a\":2}'", R"({"a":2,"b":1})"},
      {"' \"x\" '", "\"x\""},  {"'-7'", "-7"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own run id, used as both event_id and run_id, so each query finds only
    // its own row.
    std::string run = "run-" + std::to_string(n++);
    sql("INSERT INTO events(event_id,run_id,task_run_id,from_state,to_state,event_type,kind,data,"
        "timestamp) VALUES('" + run + "','" + run + "',NULL,NULL,NULL,NULL,NULL," +
        std::string(c.stored) + ",'t')");
    EXPECT_EQ(q("events", params("flow_run_id", run)),
              page({R"({"data":)" + std::string(c.data) +
                    R"(,"event_id":")" + run + R"(","event_type":null,"from_state":null,"kind":null,"run_id":")" +
                    run + R"(","task_run_id":null,"timestamp":"t","to_state":null})"}))
        << c.stored;
  }
  // A stored class other than NULL or TEXT still fails, and data is read
  // before every other column.
  sql("INSERT INTO events(event_id,run_id,data,timestamp) VALUES(NULL,'bad',X'01',NULL)");
  // Index 8 is data's place after seq, event_id, run_id, task_run_id, the two states, event_type
  // and kind. The row's NULL event_id and timestamp go unreported.
  EXPECT_EQ(q("events", params("flow_run_id", "bad")),
            "ERR:Invalid column type Blob at index: 8, name: data");
}

// The stored text as an SQL literal of class TEXT, whatever bytes it holds.
std::string text_literal(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "CAST(X'";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out + "' AS TEXT)";
}

// Whether the stored data is copied or parsed and written anew, the answer
// is that of a parse and a fresh write, {} when the text does not parse.
TEST_F(KindsTest, EventDataAnswersAsParsedAndWrittenAnew) {
  // Stored texts come from the shared support list. The writer's own output of made is added as
  // one more case, so the set also holds a text that json::write produced.
  auto cases = tarnvale_test::json_texts();
  // What the writer makes of values with every kind of member.
  json::Object made;
  // A key holding a control byte, a quote and a backslash, and an array holding integers, a
  // fraction, negative zero, a large exponent, null and true.
  made["\x01 quote\" back\\"] = json::Array{1, -2, 0.5, -0.0, 1e300, nullptr, true};
  // A non-ASCII key, a U+2028 and a tab inside a value, and an empty nested object.
  made["nested"] = json::Object{{"e\xC3\xA9", "\u2028\t"}, {"a", json::Object{}}};
  // The empty key holds the largest uint64, which is beyond the int64 range.
  made[""] = uint64_t{18446744073709551615u};
  cases.push_back({json::write(made), true});
  // All rows go in one sql call. Case i is stored under run id data-i, the same name the checking
  // loop rebuilds.
  std::string rows;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string run = "data-" + std::to_string(i);
    rows += "INSERT INTO events(event_id,run_id,data,timestamp) VALUES('" + run + "','" + run +
            "'," + text_literal(cases[i].text) + ",'t');";
  }
  sql(rows);
  int n = 0;
  for (const auto& c : cases) {
    std::string run = "data-" + std::to_string(n++);
    // The expected data comes from the same json library: parse, then write, with {} expected when
    // the parse fails. So the test holds the reader to whatever json::write makes, not to a fixed
    // text.
    auto parsed = json::parse(c.text);
    std::string data = parsed ? json::write(*parsed) : "{}";
    EXPECT_EQ(q("events", params("flow_run_id", run)),
              page({R"({"data":)" + data + R"(,"event_id":")" + run +
                    R"(","event_type":null,"from_state":null,"kind":null,"run_id":")" + run +
                    R"(","task_run_id":null,"timestamp":"t","to_state":null})"}))
        << c.text;
  }
}

// Stored data that is not UTF-8 fails the whole page, before any other
// column is looked at; it is never taken for text that does not parse.
TEST_F(KindsTest, EventDataThatIsNotUtf8FailsThePage) {
  // The error's last index is the byte offset in the stored text where the bad sequence starts. In
  // {"a":"\xC3"} the lone lead byte follows the six bytes {"a":" so it sits at 6, and a lone \xFF
  // sits at 0. Index 8 is the data column.
  struct Case {
    std::string stored;  // SQL literal
    std::string error;
  } cases[] = {
      {text_literal("{\"a\":\"\xC3\"}"),
       "Conversion error from type Text at index: 8, invalid utf-8 sequence of 1 bytes from "
       "index 6"},
      {text_literal("\xFF"),
       "Conversion error from type Text at index: 8, invalid utf-8 sequence of 1 bytes from "
       "index 0"},
  };
  for (const Case& c : cases) {
    // Clearing the table leaves only this case's row under run id r, so the error cannot come from
    // an earlier case's row.
    sql("DELETE FROM events");
    sql("INSERT INTO events(event_id,run_id,data,timestamp) VALUES(NULL,'r'," + c.stored +
        ",NULL)");
    EXPECT_EQ(q("events", params("flow_run_id", "r")), "ERR:" + c.error) << c.stored;
  }
}

// Expected flow run items. kFr2 is the subflow at depth 1, with its parent, parent task and root
// ids. kFr1 is a top-level run whose optional ids and execution_mode answer null.
constexpr std::string_view kFr1 =
    R"({"created_at":"2024-05-01T10:00:00.000000Z","depth":0,"execution_mode":null,"id":"11111111-1111-4111-8111-111111111111","name":"etl","parent_flow_run_id":null,"parent_task_run_id":null,"root_flow_run_id":null,"state":"RUNNING","updated_at":"2024-05-01T10:00:05.000000Z","version":2})";
constexpr std::string_view kFr2 =
    R"({"created_at":"2024-05-01T10:01:00.000000Z","depth":1,"execution_mode":"subflow","id":"22222222-2222-4222-8222-222222222222","name":"etl-child","parent_flow_run_id":"11111111-1111-4111-8111-111111111111","parent_task_run_id":"33333333-3333-4333-8333-333333333333","root_flow_run_id":"11111111-1111-4111-8111-111111111111","state":"PENDING","updated_at":"2024-05-01T10:01:00.000000Z","version":1})";

// Empty params list every run, highest seq first. The state filter compares values as stored, so
// "running" matches nothing. The detail answers a bare object, and an unknown id answers the text
// null, not an error.
TEST_F(KindsTest, FlowRunsAndDetail) {
  seed_history();
  EXPECT_EQ(q("flow_runs", ""), page({kFr2, kFr1}));
  EXPECT_EQ(q("flow_runs", R"({"state":"RUNNING"})"), page({kFr1}));
  EXPECT_EQ(q("flow_runs", R"({"state":"running"})"), page({}));
  EXPECT_EQ(q("flow_run_detail", params("flow_run_id", kFlow2)), kFr2);
  EXPECT_EQ(q("flow_run_detail", params("flow_run_id", "no-such-run")), "null");
}

TEST_F(KindsTest, FlowRunColumnErrors) {
  // Version 1.5 is stored as REAL, which the reader rejects. In the list statement version sits at
  // index 4, after seq, id, name and state. The optional parent, root and execution_mode columns
  // are left NULL, which is accepted.
  sql("INSERT INTO flow_runs(id,name,state,version,created_at,updated_at,depth) "
      "VALUES('f','n','RUNNING',1.5,'c','u',0)");
  EXPECT_EQ(q("flow_runs", "{}"), "ERR:Invalid column type Real at index: 4, name: version");
  // The detail reads the same columns one position earlier.
  EXPECT_EQ(q("flow_run_detail", params("flow_run_id", "f")),
            "ERR:Invalid column type Real at index: 3, name: version");
  // With name and updated_at both NULL, only name, at index 2, is reported.
  sql("UPDATE flow_runs SET version = 1, name = NULL, updated_at = NULL");
  EXPECT_EQ(q("flow_runs", "{}"), "ERR:Invalid column type Null at index: 2, name: name");
  // depth now holds text, yet the still-NULL updated_at at index 6 is reported ahead of depth at
  // 11.
  sql("UPDATE flow_runs SET name = 'n', depth = 'zero'");
  EXPECT_EQ(q("flow_runs", "{}"), "ERR:Invalid column type Null at index: 6, name: updated_at");
  sql("UPDATE flow_runs SET updated_at = 'u'");
  EXPECT_EQ(q("flow_runs", "{}"), "ERR:Invalid column type Text at index: 11, name: depth");
  // execution_mode accepts NULL, but a blob in it fails.
  sql("UPDATE flow_runs SET depth = 0, execution_mode = X'00'");
  EXPECT_EQ(q("flow_runs", "{}"),
            "ERR:Invalid column type Blob at index: 10, name: execution_mode");
  // Text that is not UTF-8.
  sql("UPDATE flow_runs SET execution_mode = NULL, state = CAST(X'C328' AS TEXT)");
  // Only the start of this error is fixed. Index 3 is state in the list statement.
  std::string err = q("flow_runs", "{}");
  EXPECT_TRUE(err.starts_with("ERR:Conversion error from type Text at index: 3, ")) << err;
}

TEST_F(KindsTest, NullSeqIsReadLast) {
  // seq is declared without PRIMARY KEY, so it can hold NULL. The insert below fills columns by
  // table position, seq first.
  sql("DROP TABLE logs; CREATE TABLE logs (seq INTEGER, id TEXT, flow_run_id TEXT, task_run_id TEXT, level TEXT, "
      "message TEXT, timestamp TEXT)");
  sql("INSERT INTO logs VALUES(NULL,'l','f',NULL,NULL,'m','t')");
  // Both seq and level are bad: level is read first.
  EXPECT_EQ(q("logs", params("flow_run_id", "f")),
            "ERR:Invalid column type Null at index: 4, name: level");
  // Once level is valid, seq is the only bad column. Its error still names index 0, its SELECT
  // position, although it is checked after the rest.
  sql("UPDATE logs SET level = 'INFO'");
  EXPECT_EQ(q("logs", params("flow_run_id", "f")),
            "ERR:Invalid column type Null at index: 0, name: seq");
}

// kTask2 comes first because it is the later row. gate_open_at and contribute_to_flow_state are
// not part of an item, and kTask2's stored NULL kind answers as "task".
TEST_F(KindsTest, TaskRuns) {
  seed_history();
  EXPECT_EQ(
      q("task_runs", params("flow_run_id", kFlow)),
      page({R"({"child_deployment_run_id":"dr-1","child_flow_run_id":"22222222-2222-4222-8222-222222222222","created_at":"2024-05-01T10:00:02.000000Z","flow_run_id":"11111111-1111-4111-8111-111111111111","id":"44444444-4444-4444-8444-444444444444","kind":"task","planned_node_id":null,"state":"FAILED","task_name":"load","updated_at":"2024-05-01T10:00:06.000000Z","version":2})",
            R"({"child_deployment_run_id":null,"child_flow_run_id":null,"created_at":"2024-05-01T10:00:01.000000Z","flow_run_id":"11111111-1111-4111-8111-111111111111","id":"33333333-3333-4333-8333-333333333333","kind":"task","planned_node_id":"node-1","state":"COMPLETED","task_name":"extract","updated_at":"2024-05-01T10:00:04.000000Z","version":3})"}));
  // The child flow run has no task runs, so its page is empty.
  EXPECT_EQ(q("task_runs", params("flow_run_id", kFlow2)), page({}));
}

// version is the smallest int64 and depth is 2^32 - 1, above the 32-bit signed maximum. Both come
// back digit for digit, with no narrowing.
TEST_F(KindsTest, VersionAboveSignedRangeIsAnsweredAsStored) {
  sql("INSERT INTO flow_runs(id,name,state,version,created_at,updated_at,depth) "
      "VALUES('f','n','RUNNING',-9223372036854775808,'c','u',4294967295)");
  EXPECT_EQ(q("flow_run_detail", params("flow_run_id", "f")),
            R"({"created_at":"c","depth":4294967295,"execution_mode":null,"id":"f","name":"n","parent_flow_run_id":null,"parent_task_run_id":null,"root_flow_run_id":null,"state":"RUNNING","updated_at":"u","version":-9223372036854775808})");
}

TEST_F(KindsTest, Flows) {
  // With no rows the answer is an empty page.
  EXPECT_EQ(q("flows", ""), R"({"items":[],"next_cursor":null})");
  seed_history();
  // f3 makes etl a group of two runs. Its 09:00 updated_at is older, so etl's MAX(updated_at)
  // stays 10:00:05, taken from the first run.
  sql("INSERT INTO flow_runs(id,name,state,version,created_at,updated_at,depth) "
      "VALUES('f3','etl','COMPLETED',3,'c','2024-05-01T09:00:00.000000Z',0)");
  // Groups are ordered by their latest updated_at, so etl-child (10:01:00) comes before etl
  // (10:00:05).
  EXPECT_EQ(q("flows", "{}"),
            R"({"items":[{"name":"etl-child","run_count":1,"updated_at":"2024-05-01T10:01:00.000000Z"},{"name":"etl","run_count":2,"updated_at":"2024-05-01T10:00:05.000000Z"}],"next_cursor":null})");
  // A limit of one cuts the list, yet next_cursor stays null: the grouped statement selects no seq
  // to page by.
  EXPECT_EQ(q("flows", R"({"limit":1})"),
            R"({"items":[{"name":"etl-child","run_count":1,"updated_at":"2024-05-01T10:01:00.000000Z"}],"next_cursor":null})");
}

TEST_F(KindsTest, FlowsLimitDefaultsTo200AndNeverPages) {
  // Each of the 250 runs gets its own name, so each forms its own group. i sets the time as minute
  // i/60 and second i%60, so run 249 is at 10:04:09 and run 50 at 10:00:50.
  std::string rows = "BEGIN;";
  for (int i = 0; i < 250; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-05-01T10:%02d:%02d.000000Z", i / 60, i % 60);
    rows += "INSERT INTO flow_runs(id,name,state,version,created_at,updated_at,depth) VALUES('f" +
            std::to_string(i) + "','flow-" + std::to_string(i) + "','RUNNING',1,'c','" + ts +
            "',0);";
  }
  sql(rows + "COMMIT;");
  // With no limit, the default of 200 groups applies. The answer runs from flow-249 down to
  // flow-50, the 200 latest, leaving 50 groups out and still carrying no cursor.
  std::string answer = q("flows", "");
  EXPECT_TRUE(answer.starts_with(R"({"items":[{"name":"flow-249","run_count":1,)")) << answer;
  EXPECT_TRUE(answer.ends_with(R"("name":"flow-50","run_count":1,"updated_at":"2024-05-01T10:00:50.000000Z"}],"next_cursor":null})"))
      << answer;
}

TEST_F(KindsTest, FlowsGroupErrors) {
  // One run with a NULL updated_at makes its group's MAX NULL, reported at index 1, the alias's
  // position.
  sql("INSERT INTO flow_runs(id,name,state,version,created_at,updated_at,depth) "
      "VALUES('a','n','RUNNING',1,'c',NULL,0)");
  EXPECT_EQ(q("flows", ""), "ERR:Invalid column type Null at index: 1, name: updated_at");
  // Now name is NULL as well, and name at index 0 is reported ahead of updated_at.
  sql("UPDATE flow_runs SET name = NULL");
  EXPECT_EQ(q("flows", ""), "ERR:Invalid column type Null at index: 0, name: name");
}

TEST_F(KindsTest, Tasks) {
  seed_history();
  // A task name shared by both flows counts the task runs of both.
  sql("INSERT INTO task_runs(id,flow_run_id,task_name,state,version,created_at,updated_at,kind) "
      "VALUES('t5','22222222-2222-4222-8222-222222222222','extract','RUNNING',1,'c',"
      "'2024-05-01T10:01:01.000000Z','task')");
  // A task run whose flow run is unknown is left out.
  sql("INSERT INTO task_runs(id,flow_run_id,task_name,state,version,created_at,updated_at,kind) "
      "VALUES('t6','orphan','orphaned','RUNNING',1,'c','2030-01-01T00:00:00.000000Z','task')");
  // tasks answers a bare array, not a page, ordered by each name's latest updated_at. extract's
  // latest is t5's 10:01:01.
  const std::string all =
      R"([{"run_count":2,"task_name":"extract","updated_at":"2024-05-01T10:01:01.000000Z"},{"run_count":1,"task_name":"load","updated_at":"2024-05-01T10:00:06.000000Z"}])";
  EXPECT_EQ(q("tasks", ""), all);
  // An empty flow_name acts as no filter and answers the full list.
  EXPECT_EQ(q("tasks", R"({"flow_name":""})"), all);
  // Filtered to flow name etl, only the first run's task runs count, so extract falls back to
  // 10:00:04 and sorts after load.
  EXPECT_EQ(q("tasks", R"({"flow_name":"etl"})"),
            R"([{"run_count":1,"task_name":"load","updated_at":"2024-05-01T10:00:06.000000Z"},{"run_count":1,"task_name":"extract","updated_at":"2024-05-01T10:00:04.000000Z"}])");
  EXPECT_EQ(q("tasks", R"({"flow_name":"nothing"})"), "[]");
  EXPECT_EQ(q("tasks", R"({"limit":1})"),
            R"([{"run_count":2,"task_name":"extract","updated_at":"2024-05-01T10:01:01.000000Z"}])");
  // load's only run now has a NULL updated_at, so its group's MAX is NULL, at index 2 of the
  // grouped SELECT.
  sql("UPDATE task_runs SET updated_at = NULL WHERE task_name = 'load'");
  EXPECT_EQ(q("tasks", ""), "ERR:Invalid column type Null at index: 2, name: updated_at");
}

// summary answers as a JSON string holding the stored text; unlike event data, it is not parsed.
constexpr std::string_view kA1 =
    R"({"artifact_type":"result","created_at":"2024-05-01T10:00:04.200000Z","flow_run_id":"11111111-1111-4111-8111-111111111111","id":"a1","key":"extract-result","summary":"{\"rows\":12}","task_run_id":"33333333-3333-4333-8333-333333333333"})";
constexpr std::string_view kA2 =
    R"({"artifact_type":"report","created_at":"2024-05-01T10:00:07.000000Z","flow_run_id":"11111111-1111-4111-8111-111111111111","id":"a2","key":"flow-report","summary":null,"task_run_id":null})";

TEST_F(KindsTest, Artifacts) {
  seed_history();
  // A single artifact answers as its bare object, and an unknown id as the text null.
  EXPECT_EQ(q("artifact", params("artifact_id", "a1")), kA1);
  EXPECT_EQ(q("artifact", params("artifact_id", "a2")), kA2);
  EXPECT_EQ(q("artifact", params("artifact_id", "zz")), "null");
  // Flow artifacts form a bare array ordered by created_at, newest first: a2 at 10:00:07 comes
  // before a1. There is no cursor.
  EXPECT_EQ(q("artifacts_flow", params("flow_run_id", kFlow)),
            "[" + std::string(kA2) + "," + std::string(kA1) + "]");
  EXPECT_EQ(q("artifacts_flow", R"({"flow_run_id":")" + std::string(kFlow) + R"(","limit":1})"),
            "[" + std::string(kA2) + "]");
  EXPECT_EQ(q("artifacts_task", params("task_run_id", kTask)), "[" + std::string(kA1) + "]");
  EXPECT_EQ(q("artifacts_task", params("task_run_id", kTask2)), "[]");
  // artifacts_task needs task_run_id, and a flow_run_id does not stand in for it.
  EXPECT_EQ(q("artifacts_task", params("flow_run_id", kFlow)), "ERR:task_run_id required");
  sql("UPDATE artifacts SET key = NULL, created_at = NULL WHERE id = 'a1'");
  // key at index 4 is reported before created_at at 6, which is also NULL.
  EXPECT_EQ(q("artifact", params("artifact_id", "a1")),
            "ERR:Invalid column type Null at index: 4, name: key");
}

TEST_F(KindsTest, TextsAreEscapedAsTheJsonWriterDoes) {
  // SQL keeps the backslash literal, and char() appends backspace, form feed, newline, carriage
  // return, tab, 0x01 and 0x1F before é.
  sql("INSERT INTO logs(id,flow_run_id,task_run_id,level,message,timestamp) VALUES("
      "'l','f',NULL,'INFO','q\"b\\' || char(8,12,10,13,9,1,31) || 'é','t')");
  EXPECT_EQ(q("logs", params("flow_run_id", "f")),
            page({R"({"flow_run_id":"f","id":"l","level":"INFO","message":"q\"b\\\b\f\n\r\t\u0001\u001fé","task_run_id":null,"timestamp":"t"})"}));
}

}  // namespace
}  // namespace tarnvale
