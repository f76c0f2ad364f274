/*
 * Tests tick_gate_tasks, which finds gate task runs that are due and moves each one through
 * RUNNING to COMPLETED, both in the RunEngine and in the SQLite tables. The fixture creates the
 * schema and opens conn_; add() inserts a task run with its kind and gate_open_at extras and,
 * unless memory_state is empty, places a copy into engine_ with that state. Each tick returns how
 * many gates it promoted, or the first error it hit. The tests compare the engine's held tasks and
 * transition log with the rows written to task_runs, events, logs and artifacts.
 */
#include "gate_ops/gate_ops.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "engine/records.h"
#include "support/fixture.h"
#include "ui_write/ui_write.h"
#include "uuid/uuid.h"

namespace tarnvale {
namespace {

using tarnvale_test::Row;
using tarnvale_test::query_strings;

// 2024-03-01T12:00:00.250+00:00
constexpr UtcTime kNow{1709294400, 250000000};

// Assumes add_millis succeeds for the small offsets used here, because its result is dereferenced
// unchecked.
std::string later_by_millis(UtcTime t, int64_t millis) {
  return format_timestamp(*add_millis(t, millis));
}

class GateTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tarnvale_test::create_host_schema(db_));
    auto conn = sqlite::Connection::open(db_);
    ASSERT_TRUE(conn) << conn.error();
    conn_ = std::move(*conn);
  }

  // The defaults describe a gate that is due exactly at kNow, PENDING in the table and held as
  // PENDING in memory.
  struct Gate {
    std::string kind = "gate";
    RunState db_state = RunState::kPending;
    std::optional<RunState> memory_state = RunState::kPending;  // none: not held
    std::optional<std::string> gate_open_at = format_timestamp(kNow);
    uint64_t version = 0;
    std::string key = "approve";
  };
  // A task run written as the host would, and held in memory (or not).
  TaskRun add(const Gate& g) {
    TaskRun t;
    t.id = new_uuid_v4();
    t.flow_run_id = new_uuid_v4();
    t.task_key = g.key;
    t.state = g.db_state;
    t.version = g.version;
    TaskRunExtras extras;
    extras.kind = g.kind;
    extras.gate_open_at = g.gate_open_at;
    EXPECT_TRUE(insert_task_run(conn_, t, extras));
    if (g.memory_state) {
      TaskRun held = t;
      held.state = *g.memory_state;
      upsert_task(engine_, held);
    }
    return t;
  }
  // Gives "?" if the count query does not return exactly one row.
  std::string count(const char* table) {
    auto rows = query_strings(db_, std::string("SELECT count(*) FROM ") + table);
    return rows.size() == 1 ? rows[0][0].value_or("?") : "?";
  }
  std::string written() {
    return count("events") + "/" + count("logs") + "/" + count("artifacts");
  }
  std::vector<Row> task_row(const TaskRun& t) {
    return query_strings(db_, "SELECT state, version FROM task_runs WHERE id = '" +
                                  uuid_to_string(t.id) + "'");
  }

  tarnvale_test::TempDir dir_;
  std::string db_ = dir_.file("runs.db");
  sqlite::Connection conn_;
  RunEngine engine_;
};

// Each of the two transitions raises the version by one, 3 → 5. Each writes an event with data
// "{}" and an INFO log "key: transition", and completion adds one "result" artifact keyed "<task
// key>-result".
TEST_F(GateTickTest, DueGateGoesThroughRunningToCompleted) {
  Gate g;
  g.version = 3;
  TaskRun t = add(g);
  auto promoted = tick_gate_tasks(conn_, engine_, kNow);
  ASSERT_TRUE(promoted) << promoted.error();
  EXPECT_EQ(*promoted, 1u);

  const TaskRun& held = engine_.tasks_by_id.at(t.id);
  EXPECT_EQ(held.state, RunState::kCompleted);
  EXPECT_EQ(held.version, 5u);
  ASSERT_EQ(engine_.transition_log.size(), 2u);
  EXPECT_EQ(engine_.transition_log[0].transition_kind, "task_running");
  EXPECT_EQ(engine_.transition_log[1].transition_kind, "task_completed");
  EXPECT_EQ(engine_.applied_tokens.size(), 2u);

  EXPECT_EQ(task_row(t), (std::vector<Row>{{"COMPLETED", "5"}}));
  const std::string id = uuid_to_string(t.id);
  const std::string flow = uuid_to_string(t.flow_run_id);
  EXPECT_EQ(query_strings(db_, "SELECT run_id, task_run_id, from_state, to_state, "
                               "event_type, kind, data FROM events ORDER BY seq"),
            (std::vector<Row>{
                {flow, id, "PENDING", "RUNNING", "task_running", std::nullopt, "{}"},
                {flow, id, "RUNNING", "COMPLETED", "task_completed", std::nullopt,
                 "{}"}}));
  EXPECT_EQ(query_strings(db_, "SELECT level, message FROM logs ORDER BY seq"),
            (std::vector<Row>{{"INFO", "approve: task_running"},
                              {"INFO", "approve: task_completed"}}));
  EXPECT_EQ(query_strings(db_, "SELECT task_run_id, artifact_type, key, summary "
                               "FROM artifacts"),
            (std::vector<Row>{{id, "result", "approve-result", "{}"}}));

  // Opened for good: the next tick finds nothing.
  EXPECT_EQ(tick_gate_tasks(conn_, engine_, kNow).value_or(99), 0u);
  EXPECT_EQ(written(), "2/2/1");
}

// A gate is due when gate_open_at is at or before now: the gate at now and the one a millisecond
// early open, while the one a millisecond late keeps its row at PENDING, version 0.
TEST_F(GateTickTest, DueMeansAtOrBeforeNowAsText) {
  Gate at_now;
  Gate one_ms_late;
  one_ms_late.gate_open_at = later_by_millis(kNow, 1);
  Gate one_ms_early;
  one_ms_early.gate_open_at = later_by_millis(kNow, -1);
  TaskRun a = add(at_now);
  TaskRun b = add(one_ms_late);
  TaskRun c = add(one_ms_early);
  EXPECT_EQ(tick_gate_tasks(conn_, engine_, kNow).value_or(99), 2u);
  EXPECT_EQ(engine_.tasks_by_id.at(a.id).state, RunState::kCompleted);
  EXPECT_EQ(engine_.tasks_by_id.at(b.id).state, RunState::kPending);
  EXPECT_EQ(engine_.tasks_by_id.at(c.id).state, RunState::kCompleted);
  EXPECT_EQ(task_row(b), (std::vector<Row>{{"PENDING", "0"}}));

  // A millisecond later, the late one is due too.
  EXPECT_EQ(tick_gate_tasks(conn_, engine_, *add_millis(kNow, 1)).value_or(99), 1u);
  EXPECT_EQ(engine_.tasks_by_id.at(b.id).state, RunState::kCompleted);
}

// A gate is skipped unless it is held in memory as PENDING, its row is PENDING, its kind is
// exactly "gate" (case matters), and it has a gate_open_at that is due. Gates from earlier cases
// stay unpromoted, so the write counts stay 0/0/0 throughout.
TEST_F(GateTickTest, GatesThatAreNotDueOrNotHeldPendingAreSkipped) {
  struct Case {
    const char* what;
    Gate gate;
  };
  std::vector<Case> cases;
  {
    Gate g;
    g.memory_state = std::nullopt;
    cases.push_back({"not held in memory", g});
  }
  {
    Gate g;
    g.memory_state = RunState::kRunning;
    cases.push_back({"held as RUNNING", g});
  }
  {
    Gate g;
    g.memory_state = RunState::kScheduled;
    cases.push_back({"held as SCHEDULED", g});
  }
  {
    Gate g;
    g.db_state = RunState::kRunning;
    cases.push_back({"RUNNING in the table", g});
  }
  {
    Gate g;
    g.kind = "task";
    cases.push_back({"kind task", g});
  }
  {
    Gate g;
    g.kind = "Gate";
    cases.push_back({"kind Gate", g});
  }
  {
    Gate g;
    g.gate_open_at = std::nullopt;
    cases.push_back({"no gate_open_at", g});
  }
  {
    Gate g;
    g.gate_open_at = later_by_millis(kNow, 1);
    cases.push_back({"a millisecond late", g});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskRun t = add(c.gate);
    const size_t log_size = engine_.transition_log.size();
    auto promoted = tick_gate_tasks(conn_, engine_, kNow);
    ASSERT_TRUE(promoted) << promoted.error();
    EXPECT_EQ(*promoted, 0u);
    EXPECT_EQ(engine_.transition_log.size(), log_size);
    EXPECT_EQ(task_row(t), (std::vector<Row>{{std::string(run_state_name(
                                                  c.gate.db_state)),
                                              "0"}}));
    EXPECT_EQ(written(), "0/0/0");
  }
}

// Gates open in the order the query returns them, and each finishes both transitions before the
// next gate starts.
TEST_F(GateTickTest, TwoDueGatesOpenInQueryOrder) {
  Gate first;
  first.key = "first";
  Gate second;
  second.key = "second";
  add(first);
  add(second);
  EXPECT_EQ(tick_gate_tasks(conn_, engine_, kNow).value_or(99), 2u);
  EXPECT_EQ(query_strings(db_, "SELECT message FROM logs ORDER BY seq"),
            (std::vector<Row>{{"first: task_running"},
                              {"first: task_completed"},
                              {"second: task_running"},
                              {"second: task_completed"}}));
}

// Gates before the bad row are already opened when the tick stops; the gate after it stays PENDING
// in memory and in the table. The error is the prefix followed by parse_uuid's own message.
TEST_F(GateTickTest, IdThatIsNoUuidStopsTheTick) {
  Gate g;
  TaskRun opened = add(g);
  const std::string open_at = format_timestamp(kNow);
  ASSERT_TRUE(tarnvale_test::exec_sql(
      db_, "INSERT INTO task_runs(id, flow_run_id, task_name, state, version, kind, "
           "gate_open_at) VALUES('not-a-uuid', 'f', 'x', 'PENDING', 0, 'gate', '" +
               open_at + "')"));
  TaskRun after = add(g);

  auto promoted = tick_gate_tasks(conn_, engine_, kNow);
  ASSERT_FALSE(promoted);
  EXPECT_EQ(promoted.error(), "bad gate task id: " + parse_uuid("not-a-uuid").error());
  EXPECT_EQ(task_row(opened), (std::vector<Row>{{"COMPLETED", "2"}}));
  EXPECT_EQ(engine_.tasks_by_id.at(after.id).state, RunState::kPending);
  EXPECT_EQ(task_row(after), (std::vector<Row>{{"PENDING", "0"}}));
}

TEST_F(GateTickTest, AnyUuidTextFormIsAccepted) {
  // The row holds the braced upper-case form; the engine knows the UUID.
  Gate g;
  g.memory_state = std::nullopt;
  TaskRun t = add(g);
  std::string braced = "{" + uuid_to_string(t.id) + "}";
  for (char& ch : braced) ch = static_cast<char>(std::toupper(ch));
  ASSERT_TRUE(tarnvale_test::exec_sql(db_, "UPDATE task_runs SET id = '" + braced +
                                               "'"));
  upsert_task(engine_, t);
  EXPECT_EQ(tick_gate_tasks(conn_, engine_, kNow).value_or(99), 1u);
  EXPECT_EQ(engine_.tasks_by_id.at(t.id).state, RunState::kCompleted);
  // The writes name the canonical id, so the braced row itself is untouched.
  EXPECT_EQ(query_strings(db_, "SELECT id, state FROM task_runs"),
            (std::vector<Row>{{braced, "PENDING"}}));
  EXPECT_EQ(written(), "2/2/1");
}

// The tick returns the write error, and the gate is left RUNNING at version 1 both in memory and
// in its row.
TEST_F(GateTickTest, PersistFailureStopsTheTickWithTheGateRunningInMemory) {
  Gate g;
  TaskRun t = add(g);
  ASSERT_TRUE(tarnvale_test::exec_sql(db_, "DROP TABLE events"));
  auto promoted = tick_gate_tasks(conn_, engine_, kNow);
  ASSERT_FALSE(promoted);
  EXPECT_TRUE(promoted.error().starts_with("no such table: events")) << promoted.error();
  EXPECT_EQ(engine_.tasks_by_id.at(t.id).state, RunState::kRunning);
  EXPECT_EQ(task_row(t), (std::vector<Row>{{"RUNNING", "1"}}));
  // Later ticks leave it alone: memory no longer holds it as PENDING.
  ASSERT_TRUE(tarnvale_test::exec_sql(
      db_, "UPDATE task_runs SET state = 'PENDING'"));
  EXPECT_EQ(tick_gate_tasks(conn_, engine_, kNow).value_or(99), 0u);
}

TEST_F(GateTickTest, QueryFailureIsReported) {
  ASSERT_TRUE(tarnvale_test::exec_sql(db_, "DROP TABLE task_runs"));
  auto promoted = tick_gate_tasks(conn_, engine_, kNow);
  ASSERT_FALSE(promoted);
  EXPECT_TRUE(promoted.error().starts_with("no such table: task_runs"))
      << promoted.error();
}

// The overload without a time uses the current clock, so the gate set in 2000 is due and the one
// in 9999 is not.
TEST_F(GateTickTest, PlainOverloadReadsTheWallClock) {
  Gate past;
  past.gate_open_at = "2000-01-01T00:00:00+00:00";
  Gate future;
  future.gate_open_at = "9999-01-01T00:00:00+00:00";
  TaskRun a = add(past);
  TaskRun b = add(future);
  EXPECT_EQ(tick_gate_tasks(conn_, engine_).value_or(99), 1u);
  EXPECT_EQ(engine_.tasks_by_id.at(a.id).state, RunState::kCompleted);
  EXPECT_EQ(engine_.tasks_by_id.at(b.id).state, RunState::kPending);
}

}  // namespace
}  // namespace tarnvale
