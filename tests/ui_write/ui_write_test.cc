/*
 * Tests the functions that write flow runs, task runs, manifests and state transitions into a
 * SQLite file. Each test gets a fresh temporary database with the host schema and a
 * `sqlite::Connection` to it, plus an in-memory `RunEngine`. Transition tests follow a fixed
 * order: register the run in the engine, optionally insert its row, apply a transition in memory,
 * then call a persist function, which reads the engine's last logged event and writes it.
 * `StatementTrace` records the exact SQL each call prepares, so tests can check which statements
 * ran and in what order. Stored results are read back through `query_strings` on the file path.
 */
#include "ui_write/ui_write.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/run_engine.h"
#include "support/fixture.h"
#include "time/time.h"

namespace tarnvale {
namespace {

using tarnvale_test::Row;
using tarnvale_test::query_strings;

// The expected statement texts below must match the writer's prepared text character for
// character, because `StatementTrace` compares what `sqlite3_sql` returns; any change in spacing
// or column order in the writer breaks the trace assertions.
constexpr const char* kInsertFlowRun =
    "INSERT OR IGNORE INTO flow_runs(id,name,state,version,created_at,updated_at,"
    "parent_flow_run_id,parent_task_run_id,root_flow_run_id,execution_mode,depth) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?)";
// `insert_task_run` runs this column check before every insert; the ALTER that follows it appears
// only when the `contribute_to_flow_state` column is missing.
constexpr const char* kTableInfo = "PRAGMA table_info(task_runs)";
constexpr const char* kAlter =
    "ALTER TABLE task_runs ADD COLUMN contribute_to_flow_state INTEGER NOT NULL "
    "DEFAULT 1";
constexpr const char* kInsertTaskRun =
    "INSERT OR IGNORE INTO task_runs(id,flow_run_id,task_name,planned_node_id,state,"
    "version,created_at,updated_at,kind,child_flow_run_id,child_deployment_run_id,"
    "gate_open_at,contribute_to_flow_state) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)";
// A second save for the same flow run replaces the earlier row, as the manifest test checks by
// finding one row after two saves.
constexpr const char* kSaveManifest =
    "INSERT OR REPLACE INTO dag_manifests (flow_run_id, manifest_json, "
    "forecast_json, warnings_json, fallback_required, source, updated_at) VALUES "
    "(?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kUpdateFlow =
    "UPDATE flow_runs SET state = ?, version = ?, updated_at = ? WHERE id = ?";
constexpr const char* kUpdateTask =
    "UPDATE task_runs SET state = ?, version = ?, updated_at = ? WHERE id = ?";
// Events use INSERT OR IGNORE, while logs and artifacts use a plain INSERT, so only the event
// insert can silently skip a row that conflicts.
constexpr const char* kInsertEvent =
    "INSERT OR IGNORE INTO events(event_id,run_id,task_run_id,from_state,to_state,"
    "event_type,kind,data,timestamp) VALUES(?,?,?,?,?,?,?,?,?)";
constexpr const char* kInsertLog =
    "INSERT INTO logs(id,flow_run_id,task_run_id,level,message,timestamp) "
    "VALUES(?,?,?,?,?,?)";
constexpr const char* kInsertArtifact =
    "INSERT INTO artifacts(id,flow_run_id,task_run_id,artifact_type,key,summary,"
    "created_at) VALUES(?,?,?,?,?,?,?)";

// Records the text of every statement the connection starts, exactly as it
// was prepared.
class StatementTrace {
 public:
  // Registers `on_stmt` with `this` as its context. `sqlite3_trace_v2` keeps one callback per
  // connection, so a newer trace on the same connection replaces an older one.
  explicit StatementTrace(sqlite::Connection& conn) : db_(conn.handle()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTrace::on_stmt, this);
  }
  // Unregisters with mask 0. Tests scope each trace in braces so that later statements are not
  // recorded and the callback never refers to a destroyed object.
  ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  // One entry per statement start, in order. Placeholders appear as `?` because `sqlite3_sql`
  // gives the text as prepared, without bound values.
  std::vector<std::string> texts;

 private:
  static int on_stmt(unsigned, void* self, void* stmt, void*) {
    // With `SQLITE_TRACE_STMT`, the third callback argument is the `sqlite3_stmt` that is
    // starting.
    static_cast<StatementTrace*>(self)->texts.emplace_back(
        sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  }
  sqlite3* db_;
};

// Wraps a literal as a present `Row` cell, so expected rows can mix values with `std::nullopt` for
// SQL NULL.
std::optional<std::string> S(const char* s) { return std::string(s); }

// The error text, or "" on success.
std::string err(const Status& st) { return st ? std::string() : st.error(); }

// Tests needing a different schema reassign `db_` and call `open()` again. That replaces `conn_`,
// so later writes go to the new file.
class UiWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.file("runs.db");
    ASSERT_TRUE(tarnvale_test::create_host_schema(db_));
    open();
  }
  // An ASSERT inside this void helper returns only from the helper. On failure, `conn_` keeps its
  // previous value and the calling test goes on.
  void open() {
    auto conn = sqlite::Connection::open(db_);
    ASSERT_TRUE(conn) << conn.error();
    conn_ = std::move(*conn);
  }

  // Each call draws a fresh random id, so runs created in one test never collide. Only name, state
  // and version are set.
  FlowRun flow(RunState state = RunState::kPending, uint64_t version = 0) {
    FlowRun run;
    run.id = new_uuid_v4();
    run.name = "etl";
    run.state = state;
    run.version = version;
    return run;
  }
  // The `flow_run_id` is a new random id with no matching flow row, so task inserts do not depend
  // on a flow run existing.
  TaskRun task(RunState state = RunState::kPending, uint64_t version = 0) {
    TaskRun run;
    run.id = new_uuid_v4();
    run.flow_run_id = new_uuid_v4();
    run.task_key = "load";
    run.state = state;
    run.version = version;
    return run;
  }
  // Applies one flow transition in memory, as the persist operations do
  // before they write.
  TransitionOutcome move_flow(const Uuid& id, RunState to,
                              std::string kind = "flow_kind") {
    SetStateRequest req;
    req.run_id = id;
    req.to_state = to;
    req.transition_token = new_uuid_v4();
    req.transition_kind = std::move(kind);
    // When the transition fails, the EXPECT records the failure and a default `TransitionOutcome`
    // is returned, so callers keep running.
    auto out = apply_flow_transition(engine_, req);
    EXPECT_TRUE(out.has_value());
    return out.value_or(TransitionOutcome{});
  }
  TransitionOutcome move_task(const Uuid& id, RunState to) {
    SetTaskStateRequest req;
    req.task_run_id = id;
    req.to_state = to;
    req.transition_token = new_uuid_v4();
    req.transition_kind = "task_kind";
    auto out = apply_task_transition(engine_, req);
    EXPECT_TRUE(out.has_value());
    return out.value_or(TransitionOutcome{});
  }
  // Yields "?" when the query returns anything but exactly one row, or a NULL, so a comparison
  // fails visibly instead of indexing out of range.
  std::string count(const char* table) {
    auto rows = query_strings(db_, std::string("SELECT count(*) FROM ") + table);
    return rows.size() == 1 ? rows[0][0].value_or("?") : "?";
  }
  // The order is flows/tasks/events/logs/artifacts. For example, "0/0/2/2/0" means two transitions
  // were logged without any run rows.
  std::string row_counts() {
    return count("flow_runs") + "/" + count("task_runs") + "/" + count("events") +
           "/" + count("logs") + "/" + count("artifacts");
  }

  tarnvale_test::TempDir dir_;
  std::string db_;
  sqlite::Connection conn_;
  RunEngine engine_;
};

TEST_F(UiWriteTest, InsertFlowRunWritesEveryColumnOnceAndIgnoresASecondInsert) {
  FlowRun run = flow(RunState::kRunning, 7);
  run.parent_flow_run_id = new_uuid_v4();
  run.root_flow_run_id = new_uuid_v4();
  run.execution_mode = "inline";
  // 4294967295 is the largest 32-bit unsigned value. The row must hold it as an integer with
  // exactly that text.
  run.depth = 4294967295u;
  {
    StatementTrace trace(conn_);
    ASSERT_TRUE(insert_flow_run(conn_, run));
    EXPECT_EQ(trace.texts, std::vector<std::string>{kInsertFlowRun});
  }
  FlowRun second = run;
  second.name = "other";
  second.state = RunState::kFailed;
  // Same id, so INSERT OR IGNORE keeps the first row's name "etl" and state RUNNING; the
  // "other"/FAILED values never reach the table.
  ASSERT_TRUE(insert_flow_run(conn_, second));

  auto rows = query_strings(
      db_,
      "SELECT id,name,state,version,parent_flow_run_id,parent_task_run_id,"
      "root_flow_run_id,execution_mode,depth,typeof(depth),created_at<=updated_at "
      "FROM flow_runs");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{uuid_to_string(run.id), S("etl"), S("RUNNING"), S("7"),
                          uuid_to_string(*run.parent_flow_run_id), std::nullopt,
                          uuid_to_string(*run.root_flow_run_id), S("inline"),
                          S("4294967295"), S("integer"), S("1")}));
  // Both stamps come from the insert itself and must be RFC 3339 text in UTC with an explicit
  // +00:00 offset.
  auto stamps = query_strings(db_, "SELECT created_at, updated_at FROM flow_runs");
  for (const auto& text : stamps[0]) {
    EXPECT_TRUE(parse_rfc3339(text.value_or("")).has_value()) << *text;
    EXPECT_TRUE(text->ends_with("+00:00")) << *text;
  }
}

// Unsigned 64-bit versions are bound as signed 64-bit integers with the same bits. 2^63-1 reads
// back unchanged, 2^63 reads back as -9223372036854775808, and 2^64-1 reads back as -1.
TEST_F(UiWriteTest, VersionsKeepTheirBitsAsSignedIntegers) {
  struct Case {
    uint64_t version;
    const char* stored;
  };
  for (Case c : {Case{9223372036854775807u, "9223372036854775807"},
                 Case{9223372036854775808u, "-9223372036854775808"},
                 Case{18446744073709551615u, "-1"}}) {
    FlowRun run = flow(RunState::kPending, c.version);
    ASSERT_TRUE(insert_flow_run(conn_, run));
    auto rows = query_strings(db_, "SELECT version, typeof(version) FROM flow_runs "
                                   "WHERE id = '" + uuid_to_string(run.id) + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Row{S(c.stored), S("integer")})) << c.version;
  }

  // The transition update binds the same way.
  TaskRun t = task(RunState::kPending, 9223372036854775807u);
  upsert_task(engine_, t);
  ASSERT_TRUE(insert_task_run(conn_, t, {}));
  // The task starts at version 2^63-1; one transition makes it 2^63, which the UPDATE stores as
  // -2^63.
  move_task(t.id, RunState::kRunning);
  ASSERT_TRUE(persist_task_transition(conn_, engine_, t.id, "task_running", nullptr,
                                      false));
  EXPECT_EQ(query_strings(db_, "SELECT version FROM task_runs"),
            std::vector<Row>{{S("-9223372036854775808")}});
}

// A kind of nullopt is stored as "task", while an empty string is kept as "". The contribute flag
// is stored as 0 or 1, and `gate_open_at` is stored without parsing.
TEST_F(UiWriteTest, InsertTaskRunStoresKindAndExtras) {
  struct Case {
    std::optional<std::string> kind;
    bool contribute;
    const char* stored_kind;
    const char* stored_contribute;
  };
  for (const Case& c : {Case{std::nullopt, true, "task", "1"},
                        Case{std::string(""), false, "", "0"},
                        Case{std::string("gate"), true, "gate", "1"}}) {
    TaskRun t = task(RunState::kScheduled, 2);
    TaskRunExtras extras;
    extras.kind = c.kind;
    extras.contribute_to_flow_state = c.contribute;
    extras.planned_node_id = "node-1";
    extras.child_deployment_run_id = "dep-9";
    extras.gate_open_at = "not a time";  // stored as given
    ASSERT_TRUE(insert_task_run(conn_, t, extras));
    auto rows = query_strings(
        db_,
        "SELECT flow_run_id,task_name,planned_node_id,state,version,kind,"
        "child_flow_run_id,child_deployment_run_id,gate_open_at,"
        "contribute_to_flow_state FROM task_runs WHERE id = '" +
            uuid_to_string(t.id) + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Row{uuid_to_string(t.flow_run_id), S("load"), S("node-1"),
                            S("SCHEDULED"), S("2"), S(c.stored_kind), std::nullopt,
                            S("dep-9"), S("not a time"), S(c.stored_contribute)}));
  }
}

// The whole second insert is ignored, including its extras: the kind stays "task" rather than
// "gate".
TEST_F(UiWriteTest, SecondTaskInsertWithTheSameIdChangesNothing) {
  TaskRun t = task();
  ASSERT_TRUE(insert_task_run(conn_, t, {}));
  TaskRun again = t;
  again.task_key = "renamed";
  again.state = RunState::kFailed;
  TaskRunExtras extras;
  extras.kind = "gate";
  ASSERT_TRUE(insert_task_run(conn_, again, extras));
  EXPECT_EQ(query_strings(db_, "SELECT task_name, state, kind FROM task_runs"),
            (std::vector<Row>{{S("load"), S("PENDING"), S("task")}}));
}

// On a schema lacking the column, the first insert runs the column check, the ALTER and the
// insert. The second insert repeats only the check, so the ALTER happens once per file. Rows
// inserted under the first call keep the explicit 0, and later default inserts store 1.
TEST_F(UiWriteTest, MissingContributeColumnIsAddedOnceThenLeftAlone) {
  db_ = dir_.file("old.db");
  ASSERT_TRUE(tarnvale_test::create_host_schema_without_contribute(db_));
  open();
  TaskRun first = task();
  TaskRunExtras extras;
  extras.contribute_to_flow_state = false;
  {
    StatementTrace trace(conn_);
    ASSERT_TRUE(insert_task_run(conn_, first, extras));
    EXPECT_EQ(trace.texts,
              (std::vector<std::string>{kTableInfo, kAlter, kInsertTaskRun}));
  }
  auto info = query_strings(
      db_, "SELECT type, \"notnull\", dflt_value FROM pragma_table_info('task_runs') "
           "WHERE name = 'contribute_to_flow_state'");
  EXPECT_EQ(info, (std::vector<Row>{{S("INTEGER"), S("1"), S("1")}}));
  {
    StatementTrace trace(conn_);
    ASSERT_TRUE(insert_task_run(conn_, task(), {}));
    EXPECT_EQ(trace.texts, (std::vector<std::string>{kTableInfo, kInsertTaskRun}));
  }
  EXPECT_EQ(query_strings(db_, "SELECT contribute_to_flow_state FROM task_runs "
                               "ORDER BY seq"),
            (std::vector<Row>{{S("0")}, {S("1")}}));
}

// Reproduces a race: the column is seen missing, another connection adds it, and then this
// connection's own add runs. `add_contribute_column` must treat the already existing column as
// success.
TEST_F(UiWriteTest, ColumnAddedByAnotherConnectionMeanwhileIsNoError) {
  db_ = dir_.file("race.db");
  ASSERT_TRUE(tarnvale_test::create_host_schema_without_contribute(db_));
  open();
  auto other = sqlite::Connection::open(db_);
  ASSERT_TRUE(other);

  // This connection looks and finds the column missing ...
  auto columns = task_runs_columns(conn_);
  ASSERT_TRUE(columns);
  EXPECT_EQ(std::count(columns->begin(), columns->end(), "contribute_to_flow_state"),
            0);
  // ... another adds it before this one's ALTER runs.
  ASSERT_TRUE(ensure_contribute_column(*other));
  EXPECT_TRUE(add_contribute_column(conn_));
  // And the insert that follows goes through.
  ASSERT_TRUE(insert_task_run(conn_, task(), {}));
  EXPECT_EQ(count("task_runs"), "1");
}

// With `task_runs` absent, the column check finds no columns and the ALTER fails. Its "no such
// table" error is returned, and no insert is attempted.
TEST_F(UiWriteTest, FailedAlterWithoutTheColumnReportsTheAlterError) {
  db_ = dir_.file("no_tasks.db");
  ASSERT_TRUE(tarnvale_test::create_host_schema_without_table(db_, "task_runs"));
  open();
  auto st = insert_task_run(conn_, task(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("no such table: task_runs")) << st.error();
}

// Manifest texts are stored as given, even "{not json". An empty `warnings_json` stays "" rather
// than NULL, and the second save overwrites the first, so `fallback_required` reads 0.
TEST_F(UiWriteTest, ManifestIsReplacedPerFlowRunAndStoredUnparsed) {
  FlowManifest m;
  m.flow_run_id = new_uuid_v4();
  m.manifest_json = "{not json";
  m.forecast_json = "[]";
  m.warnings_json = "";
  m.fallback_required = true;
  m.source = "planner";
  {
    StatementTrace trace(conn_);
    ASSERT_TRUE(save_flow_manifest(conn_, m));
    EXPECT_EQ(trace.texts, std::vector<std::string>{kSaveManifest});
  }
  m.manifest_json = "{\"v\":2}";
  m.fallback_required = false;
  ASSERT_TRUE(save_flow_manifest(conn_, m));
  auto rows = query_strings(db_,
                            "SELECT flow_run_id, manifest_json, forecast_json, "
                            "warnings_json, fallback_required, source FROM dag_manifests");
  EXPECT_EQ(rows, (std::vector<Row>{{uuid_to_string(m.flow_run_id), S("{\"v\":2}"),
                                     S("[]"), S(""), S("0"), S("planner")}}));
  auto stamp = query_strings(db_, "SELECT updated_at FROM dag_manifests");
  EXPECT_TRUE(parse_rfc3339(stamp.at(0).at(0).value_or("")));
}

// A flow transition prepares exactly three statements in order: row update, event, log. The
// version goes from 1 to 2, and the event's kind is the transition kind, here "manual".
TEST_F(UiWriteTest, FlowTransitionWritesRowEventAndLog) {
  FlowRun run = flow(RunState::kRunning, 1);
  upsert_flow(engine_, run);
  ASSERT_TRUE(insert_flow_run(conn_, run));
  TransitionOutcome out = move_flow(run.id, RunState::kCompleted, "manual");
  {
    StatementTrace trace(conn_);
    ASSERT_TRUE(persist_flow_transition(conn_, engine_, run.id, out.duplicate));
    EXPECT_EQ(trace.texts,
              (std::vector<std::string>{kUpdateFlow, kInsertEvent, kInsertLog}));
  }
  const std::string id = uuid_to_string(run.id);
  EXPECT_EQ(query_strings(db_, "SELECT state, version FROM flow_runs"),
            (std::vector<Row>{{S("COMPLETED"), S("2")}}));
  EXPECT_EQ(
      query_strings(db_, "SELECT event_id, run_id, task_run_id, from_state, to_state, "
                         "event_type, kind, data FROM events"),
      (std::vector<Row>{{uuid_to_string(engine_.transition_log.back().event_id), id,
                         std::nullopt, S("RUNNING"), S("COMPLETED"), std::nullopt,
                         S("manual"), S("{}")}}));
  EXPECT_EQ(query_strings(db_, "SELECT flow_run_id, task_run_id, level, message "
                               "FROM logs"),
            (std::vector<Row>{{id, std::nullopt, S("INFO"),
                               S("Flow state transition RUNNING -> COMPLETED")}}));

  // One clock reading for the row and its event; the log reads it again.
  auto stamps = query_strings(
      db_, "SELECT f.updated_at, e.timestamp, l.timestamp, l.id FROM flow_runs f, "
           "events e, logs l");
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0][0], stamps[0][1]);
  auto updated = parse_rfc3339(stamps[0][0].value_or(""));
  auto logged = parse_rfc3339(stamps[0][2].value_or(""));
  ASSERT_TRUE(updated && logged);
  EXPECT_LE(*updated, *logged);
  EXPECT_TRUE(parse_uuid(stamps[0][3].value_or("")));
}

// The log level is ERROR only for the exact text "task_failed", and an artifact is written only
// for the exact text "task_completed"; both matches are case-sensitive. Null data becomes "{}",
// JSON null becomes "null", and object keys come out sorted. The event kind is NULL for tasks, and
// the version goes from 4 to 5.
TEST_F(UiWriteTest, TaskTransitionByEventTypeAndData) {
  const json::Value null_data(nullptr);
  const json::Value object_data(json::Object{{"b", 1}, {"a", 2}});
  struct Case {
    const char* event_type;
    const json::Value* data;
    const char* level;
    const char* data_text;
    bool artifact;
  };
  const Case cases[] = {
      {"task_failed", nullptr, "ERROR", "{}", false},
      {"task_completed", nullptr, "INFO", "{}", true},
      {"Task_Completed", nullptr, "INFO", "{}", false},
      {"TASK_FAILED", nullptr, "INFO", "{}", false},
      {"task_completed", &null_data, "INFO", "null", true},
      {"task_completed", &object_data, "INFO", "{\"a\":2,\"b\":1}", true},
      {"task_running", &object_data, "INFO", "{\"a\":2,\"b\":1}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event_type) + " " + c.data_text);
    TaskRun t = task(RunState::kRunning, 4);
    upsert_task(engine_, t);
    ASSERT_TRUE(insert_task_run(conn_, t, {}));
    move_task(t.id, RunState::kCompleted);
    {
      StatementTrace trace(conn_);
      ASSERT_TRUE(
          persist_task_transition(conn_, engine_, t.id, c.event_type, c.data, false));
      std::vector<std::string> expected{kUpdateTask, kInsertEvent, kInsertLog};
      if (c.artifact) expected.push_back(kInsertArtifact);
      EXPECT_EQ(trace.texts, expected);
    }
    const std::string id = uuid_to_string(t.id);
    const std::string flow_id = uuid_to_string(t.flow_run_id);
    const std::string where = " WHERE task_run_id = '" + id + "'";
    EXPECT_EQ(query_strings(db_, "SELECT state, version FROM task_runs WHERE id = '" +
                                     id + "'"),
              (std::vector<Row>{{S("COMPLETED"), S("5")}}));
    EXPECT_EQ(query_strings(db_, "SELECT run_id, from_state, to_state, event_type, "
                                 "kind, data FROM events" + where),
              (std::vector<Row>{{flow_id, S("RUNNING"), S("COMPLETED"),
                                 S(c.event_type), std::nullopt, S(c.data_text)}}));
    EXPECT_EQ(query_strings(db_, "SELECT flow_run_id, level, message FROM logs" + where),
              (std::vector<Row>{{flow_id, S(c.level),
                                 "load: " + std::string(c.event_type)}}));
    auto artifacts = query_strings(
        db_, "SELECT flow_run_id, artifact_type, key, summary FROM artifacts" + where);
    if (c.artifact) {
      // The artifact key is built from the task key, so "load" yields "load-result", and its
      // summary is the same data text as the event.
      EXPECT_EQ(artifacts, (std::vector<Row>{{flow_id, S("result"), S("load-result"),
                                              S(c.data_text)}}));
    } else {
      EXPECT_TRUE(artifacts.empty());
    }
    auto stamps = query_strings(
        db_, "SELECT t.updated_at, e.timestamp FROM task_runs t JOIN events e ON "
             "e.task_run_id = t.id WHERE t.id = '" + id + "'");
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0][0], stamps[0][1]);
  }
}

// With `duplicate` true, neither writer prepares any statement, even though both runs have new
// transitions in the engine.
TEST_F(UiWriteTest, DuplicateWritesNothing) {
  FlowRun run = flow(RunState::kPending);
  upsert_flow(engine_, run);
  TaskRun t = task(RunState::kPending);
  upsert_task(engine_, t);
  move_flow(run.id, RunState::kRunning);
  move_task(t.id, RunState::kRunning);
  StatementTrace trace(conn_);
  EXPECT_TRUE(persist_flow_transition(conn_, engine_, run.id, true));
  EXPECT_TRUE(persist_task_transition(conn_, engine_, t.id, "task_completed", nullptr,
                                      true));
  EXPECT_TRUE(trace.texts.empty());
  EXPECT_EQ(row_counts(), "0/0/0/0/0");
}

// No run rows exist, so each UPDATE matches nothing. The event and log inserts still run, giving
// two of each.
TEST_F(UiWriteTest, TransitionOfARunWithoutARowStillWritesEventAndLog) {
  FlowRun run = flow(RunState::kPending);
  upsert_flow(engine_, run);
  move_flow(run.id, RunState::kRunning);
  ASSERT_TRUE(persist_flow_transition(conn_, engine_, run.id, false));
  TaskRun t = task(RunState::kPending);
  upsert_task(engine_, t);
  move_task(t.id, RunState::kRunning);
  ASSERT_TRUE(persist_task_transition(conn_, engine_, t.id, "task_running", nullptr,
                                      false));
  EXPECT_EQ(row_counts(), "0/0/2/2/0");
}

// An id unknown to the engine yields "not found". A known run with no logged transition yields
// "missing ... transition event". When the engine's last event belongs to another run, the writer
// succeeds without writing anything.
TEST_F(UiWriteTest, WritersOwnFailuresAndForeignLastEvents) {
  const Uuid ghost = new_uuid_v4();
  auto st = persist_flow_transition(conn_, engine_, ghost, false);
  EXPECT_EQ(err(st), "flow run not found: " + uuid_to_string(ghost));
  st = persist_task_transition(conn_, engine_, ghost, "x", nullptr, false);
  EXPECT_EQ(err(st), "task run not found: " + uuid_to_string(ghost));

  FlowRun run = flow(RunState::kPending);
  upsert_flow(engine_, run);
  TaskRun t = task(RunState::kPending);
  upsert_task(engine_, t);
  EXPECT_EQ(err(persist_flow_transition(conn_, engine_, run.id, false)),
            "missing flow transition event");
  EXPECT_EQ(err(persist_task_transition(conn_, engine_, t.id, "x", nullptr, false)),
            "missing task transition event");

  // The last event belongs to another run: nothing to write.
  move_task(t.id, RunState::kRunning);
  // The last logged event is now the task's, so this flow persist finds no event of its own and
  // writes nothing.
  EXPECT_TRUE(persist_flow_transition(conn_, engine_, run.id, false));
  FlowRun other = flow(RunState::kPending);
  upsert_flow(engine_, other);
  move_flow(other.id, RunState::kRunning);
  EXPECT_TRUE(persist_flow_transition(conn_, engine_, run.id, false));
  EXPECT_TRUE(persist_task_transition(conn_, engine_, t.id, "x", nullptr, false));
  TaskRun second = task(RunState::kPending);
  upsert_task(engine_, second);
  move_task(second.id, RunState::kRunning);
  EXPECT_TRUE(persist_task_transition(conn_, engine_, t.id, "x", nullptr, false));
  EXPECT_EQ(row_counts(), "0/0/0/0/0");
}

// The statements are not wrapped together. When the log insert fails on the missing table, the
// state update and the event already written stay in the file.
TEST_F(UiWriteTest, FailureKeepsTheStatementsBeforeIt) {
  db_ = dir_.file("no_logs.db");
  ASSERT_TRUE(tarnvale_test::create_host_schema_without_table(db_, "logs"));
  open();
  FlowRun run = flow(RunState::kRunning);
  upsert_flow(engine_, run);
  ASSERT_TRUE(insert_flow_run(conn_, run));
  move_flow(run.id, RunState::kFailed);
  auto st = persist_flow_transition(conn_, engine_, run.id, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "no such table: logs");
  EXPECT_EQ(query_strings(db_, "SELECT state FROM flow_runs"),
            std::vector<Row>{{S("FAILED")}});
  EXPECT_EQ(count("events"), "1");
}

// Each at-path call opens the file itself, with no connection from the caller. The counts show one
// flow, one task, two events, two logs, and one artifact from "task_completed".
TEST_F(UiWriteTest, AtPathOpensTheFileForOneCall) {
  FlowRun run = flow();
  ASSERT_TRUE(insert_flow_run_at_path(db_, run));
  TaskRun t = task();
  upsert_task(engine_, t);
  ASSERT_TRUE(insert_task_run_at_path(db_, t, {}));
  move_task(t.id, RunState::kRunning);
  ASSERT_TRUE(persist_task_transition_at_path(db_, engine_, t.id, "task_completed",
                                              nullptr, false));
  upsert_flow(engine_, run);
  move_flow(run.id, RunState::kRunning);
  ASSERT_TRUE(persist_flow_transition_at_path(db_, engine_, run.id, false));
  FlowManifest m;
  m.flow_run_id = run.id;
  ASSERT_TRUE(save_flow_manifest_at_path(db_, m));
  EXPECT_EQ(row_counts(), "1/1/2/2/1");
  EXPECT_EQ(count("dag_manifests"), "1");
}

TEST_F(UiWriteTest, AtPathFailuresOpenNothing) {
  // The NUL follows the directory path plus "/a", so its index is the path length plus 2. For a
  // directory "/tmp/x" (6 characters) that is index 8, the position the error must report.
  const std::string nul_path = dir_.path() + "/a" + std::string(1, '\0') + "b.db";
  auto st = insert_flow_run_at_path(nul_path, flow());
  EXPECT_EQ(err(st), "nul byte found in provided data at position: " +
                                 std::to_string(dir_.path().size() + 2));
  // Rejecting the NUL happens before any open, so no truncated file "a" appears.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("a")));

  const std::string missing_dir = dir_.file("nope/runs.db");
  st = save_flow_manifest_at_path(missing_dir, FlowManifest{});
  // A path inside a missing directory fails to open, and the error names the full path.
  EXPECT_EQ(err(st), "unable to open database file: " + missing_dir);
}

}  // namespace
}  // namespace tarnvale
