// The schedule tick on a real SQLite file: which deployments are due, how
// their next run time moves, and how failures end the tick.
#include "deployment_ops/tick.h"

#include <gtest/gtest.h>

#include "support/time_at.h"

#include "deployment_ops/db_fixture.h"

#include <climits>
#include <string>
#include <vector>

#include "deployment_ops/schedules.h"
#include "support/fixture.h"

namespace tarnvale {
namespace {

using tarnvale_test::Row;

// The fixed moment every tick runs at here. kNowText is how that moment is stored, which is what a
// handled row's updated_at and its run's created_at get.
const UtcTime kNow = at("2030-01-02T10:15:30Z");
const std::string kNowText = "2030-01-02T10:15:30+00:00";
// A quoted SQL literal an hour before kNow, the default next run so a Dep row is due. substr(1,
// 25) strips the quotes to compare it with stored text.
const std::string kHourAgo = "'2030-01-02T09:15:30+00:00'";

// A deployment's schedule columns as SQL literals.
struct Dep {
  // Plain text; add puts the quotes around it itself.
  std::string id;
  // Every other field is SQL text spliced as is: "NULL" for absent, a quoted literal for text,
  // bare digits for numbers.
  std::string interval = "NULL";
  std::string cron = "NULL";
  std::string rrule = "NULL";
  std::string next = kHourAgo;
  // Stored as the integer 1 by default; other integers are tried in NothingDueWritesNothing.
  std::string enabled = "1";
  std::string paused = "0";
  std::string limit = "NULL";
  std::string strategy = "NULL";
};

class TickTest : public DeploymentDbTest {
 protected:
  // Builds the INSERT by concatenation, so each Dep field must already be valid SQL. created_at
  // and updated_at are 't', so a row whose updated_at is still 't' afterwards was not written by
  // the tick. The default parameters {"p":1} let a run show what it resolved to.
  void add(const Dep& d) {
    sql("INSERT INTO deployments (id,name,flow_name,default_parameters,paused,"
        "concurrency_limit,collision_strategy,schedule_interval_seconds,schedule_cron,"
        "schedule_rrule,schedule_next_run_at,schedule_enabled,created_at,updated_at) VALUES ('" +
        d.id + "','n-" + d.id + "','f','{\"p\":1}'," + d.paused + "," + d.limit + "," +
        d.strategy + "," + d.interval + "," + d.cron + "," + d.rrule + "," + d.next + "," +
        d.enabled + ",'t','t')");
  }

  // Each Row holds one optional string per column, with SQL NULL giving nullopt, as the run rows
  // compared against std::nullopt show.
  std::vector<Row> rows(std::string_view query) {
    return tarnvale_test::query_strings(db_, query);
  }

  // (id, next run time, updated_at) of every deployment, by id.
  std::vector<Row> schedules() {
    return rows("SELECT id, schedule_next_run_at, updated_at FROM deployments ORDER BY id");
  }

  // Run count per deployment id, by id.
  std::vector<Row> run_counts() {
    // Only deployments with at least one run appear, so an empty result means the tick created no
    // run.
    return rows("SELECT deployment_id, COUNT(*) FROM deployment_runs GROUP BY deployment_id "
                "ORDER BY deployment_id");
  }

};

// A row is due only when schedule_enabled is the integer 1, it is not paused, its next run time is
// at or before now and it has a usable schedule kind. Each row here lacks one of these: "future"
// is one millisecond late, and "zero" has neither a positive interval nor a non-blank cron.
TEST_F(TickTest, NothingDueWritesNothing) {
  add({.id = "future", .interval = "60", .next = "'2030-01-02T10:15:30.001+00:00'"});
  add({.id = "no-next", .interval = "60", .next = "NULL"});
  add({.id = "paused", .interval = "60", .paused = "1"});
  add({.id = "disabled", .interval = "60", .enabled = "0"});
  // Only the integer 1 switches the tick on.
  add({.id = "enabled-2", .interval = "60", .enabled = "2"});
  add({.id = "zero", .interval = "0", .cron = "'   '"});
  add({.id = "blank-rule", .interval = "-1", .rrule = "' '"});
  add({.id = "nothing"});
  auto n = tick_deployment_schedules(conn_, kNow);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(run_counts().empty());
  // row[2] is updated_at; it is still 't' on every row, so nothing at all was written.
  for (const Row& row : schedules()) EXPECT_EQ(row[2], "t") << *row[0];
}

// Each kind counts from the tick's moment, not from the missed due time. "missed", due in 2000,
// gets one run and a next run of kNow + 60 s like "interval", with no catch-up runs. "at-now"
// shows that a next run exactly equal to now is due, and it moves 3600 s on, to 11:15:30. The cron
// goes to the next top of the hour, and the two-day rule goes to 2030-01-04 at the same clock
// time.
TEST_F(TickTest, EachKindAdvancesFromTheMomentOfHandling) {
  add({.id = "interval", .interval = "60"});
  add({.id = "at-now", .interval = "3600", .next = "'" + kNowText + "'"});
  add({.id = "cron", .cron = "'0 0 * * * *'"});
  add({.id = "rule", .rrule = "'FREQ=DAILY;INTERVAL=2'"});
  add({.id = "missed", .interval = "60", .next = "'2000-01-01T00:00:00+00:00'"});
  auto n = tick_deployment_schedules(conn_, kNow);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(schedules(), (std::vector<Row>{{"at-now", "2030-01-02T11:15:30+00:00", kNowText},
                                           {"cron", "2030-01-02T11:00:00+00:00", kNowText},
                                           {"interval", "2030-01-02T10:16:30+00:00", kNowText},
                                           {"missed", "2030-01-02T10:16:30+00:00", kNowText},
                                           {"rule", "2030-01-04T10:15:30+00:00", kNowText}}));
  // One run each, with empty parameters over the defaults.
  EXPECT_EQ(rows("SELECT DISTINCT status, requested_parameters, resolved_parameters, "
                 "idempotency_key, parent_flow_run_id, created_at FROM deployment_runs"),
            (std::vector<Row>{{"SCHEDULED", "{}", "{\"p\":1}", std::nullopt, std::nullopt,
                               kNowText}}));
  // Five runs in all, so each due deployment got exactly one.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM deployment_runs"), (std::vector<Row>{{"5"}}));

  // Nothing is due again until its next run time has come.
  EXPECT_EQ(tick_deployment_schedules(conn_, kNow).value(), 0u);
  // A second tick at kNow finds nothing. At 10:16:30 only the two interval rows whose next run was
  // set to that time are due.
  EXPECT_EQ(tick_deployment_schedules(conn_, at("2030-01-02T10:16:30Z")).value(), 2u);
}

// When several columns are set, these rows show the tick picking a positive interval over a cron
// or rule, and a rule over a cron. A negative interval falls through to the cron. This order
// differs from normalize_schedule_spec's rule, cron, interval.
TEST_F(TickTest, MixedScheduleColumnsFollowThePassOrder) {
  add({.id = "interval+cron", .interval = "60", .cron = "'0 0 * * * *'"});
  add({.id = "interval+rule", .interval = "60", .rrule = "'FREQ=DAILY'"});
  add({.id = "cron+rule", .cron = "'0 0 * * * *'", .rrule = "'FREQ=HOURLY'"});
  add({.id = "negative+cron", .interval = "-5", .cron = "'0 0 * * * *'"});
  auto n = tick_deployment_schedules(conn_, kNow);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(schedules(),
            (std::vector<Row>{{"cron+rule", "2030-01-02T11:15:30+00:00", kNowText},
                              {"interval+cron", "2030-01-02T10:16:30+00:00", kNowText},
                              {"interval+rule", "2030-01-02T10:16:30+00:00", kNowText},
                              {"negative+cron", "2030-01-02T11:00:00+00:00", kNowText}}));
  EXPECT_EQ(run_counts(), (std::vector<Row>{{"cron+rule", "1"},
                                            {"interval+cron", "1"},
                                            {"interval+rule", "1"},
                                            {"negative+cron", "1"}}));
}

// Each deployment is committed on its own. a-interval keeps its run and new next time after
// b-until fails, because its next daily occurrence, 2030-01-03T10:15:30, lies past UNTIL at 12:00
// on the 2nd. c-rule, reached after the failure, is left as it was. The error ends the tick with
// the connection out of any transaction.
TEST_F(TickTest, ScheduleErrorEndsTheTickAndKeepsEarlierCommits) {
  add({.id = "a-interval", .interval = "60"});
  add({.id = "b-until", .rrule = "'FREQ=DAILY;UNTIL=20300102T120000Z'"});
  add({.id = "c-rule", .rrule = "'FREQ=HOURLY'"});
  auto n = tick_deployment_schedules(conn_, kNow);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "RRule has no upcoming occurrence before UNTIL");
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(schedules(), (std::vector<Row>{{"a-interval", "2030-01-02T10:16:30+00:00", kNowText},
                                           {"b-until", kHourAgo.substr(1, 25), "t"},
                                           {"c-rule", kHourAgo.substr(1, 25), "t"}}));
  EXPECT_EQ(run_counts(), (std::vector<Row>{{"a-interval", "1"}}));
}

// A lone tab (SQL char(9)) is taken as a cron when rows are selected, so the tick returns exactly
// the error cron_next gives for "\t" and makes no run.
TEST_F(TickTest, TabCronIsSelectedAndFailsInTheCronParser) {
  add({.id = "tab", .cron = "char(9)"});
  auto n = tick_deployment_schedules(conn_, kNow);
  ASSERT_FALSE(n);
  auto expected = cron_next("\t", kNow);
  ASSERT_FALSE(expected);
  EXPECT_EQ(n.error(), expected.error());
  EXPECT_TRUE(run_counts().empty());
}

// kNow plus INT64_MAX seconds leaves the date range. b-huge fails with its row unchanged, while
// a-ok, handled before it, keeps its committed run; schedules()[1] is b-huge by id order.
TEST_F(TickTest, IntervalPastTheDateRangeFailsItsRowOnly) {
  add({.id = "a-ok", .interval = "60"});
  add({.id = "b-huge", .interval = std::to_string(INT64_MAX)});
  auto n = tick_deployment_schedules(conn_, kNow);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "next run time out of range");
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(run_counts(), (std::vector<Row>{{"a-ok", "1"}}));
  EXPECT_EQ(schedules()[1], (Row{"b-huge", kHourAgo.substr(1, 25), "t"}));
}

// An interval stored as a REAL cannot be read as an integer. The error names column index 1 of the
// collected rows and comes before any deployment is handled, so even a-ok has no run.
TEST_F(TickTest, UnreadableIntervalEndsTheTickBeforeAnyChange) {
  add({.id = "a-ok", .interval = "60"});
  add({.id = "b-real", .interval = "60.5"});
  add({.id = "c-cron", .cron = "'0 0 * * * *'"});
  auto n = tick_deployment_schedules(conn_, kNow);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "Invalid column type Real at index: 1, name: schedule_interval_seconds");
  EXPECT_TRUE(run_counts().empty());
}

// A deployment gone by the time its turn comes is skipped without an error and not counted, so the
// tick reports 1.
TEST_F(TickTest, DeploymentDeletedMeanwhileIsSkipped) {
  add({.id = "a", .interval = "60"});
  add({.id = "b", .interval = "60"});
  // Whichever deployment is handled first removes the other.
  sql("CREATE TRIGGER remove_other AFTER INSERT ON deployment_runs BEGIN "
      "DELETE FROM deployments WHERE id != NEW.deployment_id; END");
  auto n = tick_deployment_schedules(conn_, kNow);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM deployment_runs"), (std::vector<Row>{{"1"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM deployments"), (std::vector<Row>{{"1"}}));
}

// Another connection (here a trigger on the first row's insert) changes the
// second deployment between the collection and its row: the row is no
// longer due as collected, so it is skipped, uncounted, and keeps what the
// other connection wrote.
TEST_F(TickTest, DeploymentChangedMeanwhileIsSkipped) {
  struct Case {
    const char* change;
    // The SQL assignment list the trigger applies to the other deployment.
    std::string set;
    std::vector<Row> second;  // (next run time, paused, enabled) afterwards
  };
  // The last case leaves the row due, only at a different time than was collected, and it is still
  // skipped. So the check compares against the collected values, not just whether the row is due.
  const std::vector<Case> cases = {
      {"paused", "paused = 1", {{"2030-01-02T09:15:30+00:00", "1", "1"}}},
      {"switched off", "schedule_enabled = 0", {{"2030-01-02T09:15:30+00:00", "0", "0"}}},
      {"ticked by another engine", "schedule_next_run_at = '2030-01-02T10:16:30+00:00'",
       {{"2030-01-02T10:16:30+00:00", "0", "1"}}},
      {"moved, still due", "schedule_next_run_at = '2030-01-02T10:00:00+00:00'",
       {{"2030-01-02T10:00:00+00:00", "0", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // Each case starts from empty tables and no trigger, so runs and rows from the previous case
    // never count.
    sql("DROP TRIGGER IF EXISTS change_other; DELETE FROM deployment_runs; "
        "DELETE FROM deployments");
    add({.id = "a", .interval = "60"});
    add({.id = "b", .interval = "60"});
    sql("CREATE TRIGGER change_other AFTER INSERT ON deployment_runs BEGIN "
        "UPDATE deployments SET " + c.set + " WHERE id != NEW.deployment_id; END");
    auto n = tick_deployment_schedules(conn_, kNow);
    // value_or(0) turns an error into a failed comparison that prints the message.
    EXPECT_EQ(n.value_or(0), 1u) << (n ? "" : n.error());
    EXPECT_FALSE(conn_.in_transaction());
    EXPECT_EQ(rows("SELECT COUNT(*) FROM deployment_runs"), (std::vector<Row>{{"1"}}));
    // Selects the deployment without a run, the one the trigger changed, to show it kept what the
    // trigger wrote.
    EXPECT_EQ(rows("SELECT d.schedule_next_run_at, d.paused, d.schedule_enabled FROM "
                   "deployments d WHERE NOT EXISTS (SELECT 1 FROM deployment_runs r WHERE "
                   "r.deployment_id = d.id)"),
              c.second);
  }
}

// The limit of 1 is already taken by a RUNNING run and the strategy is CANCEL_NEW. The tick still
// inserts the scheduled run, stores it as CANCELLED with the error text, counts it and advances
// the next run by 60 s.
TEST_F(TickTest, CancelledRunAtTheLimitStillAdvancesAndCounts) {
  add({.id = "d", .interval = "60", .limit = "1", .strategy = "'CANCEL_NEW'"});
  sql("INSERT INTO deployment_runs (id,deployment_id,status,requested_parameters,"
      "resolved_parameters,created_at,updated_at) VALUES ('busy','d','RUNNING','{}','{}','c','u')");
  auto n = tick_deployment_schedules(conn_, kNow);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(rows("SELECT status, error FROM deployment_runs WHERE id != 'busy'"),
            (std::vector<Row>{{"CANCELLED", "concurrency limit reached"}}));
  EXPECT_EQ(schedules(), (std::vector<Row>{{"d", "2030-01-02T10:16:30+00:00", kNowText}}));
}

// Without a time argument the tick uses the current clock, so the new next run can only be
// bracketed, between before + 60 s and after + 60 s.
TEST_F(TickTest, WallClockFormCountsFromTheCurrentTime) {
  add({.id = "d", .interval = "60", .next = "'2000-01-01T00:00:00+00:00'"});
  const UtcTime before = utc_now();
  auto n = tick_deployment_schedules(conn_);
  const UtcTime after = utc_now();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  const UtcTime next = parse_rfc3339(*schedules()[0][1]).value();
  EXPECT_LE(*add_seconds(before, 60), next);
  EXPECT_LE(next, *add_seconds(after, 60));
}

}  // namespace
}  // namespace tarnvale
