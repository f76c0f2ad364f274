/*
 * Tests create_deployment and update_deployment against a fresh host-schema database. Each request
 * is parsed from JSON text, and each reply is turned back into JSON text or an "ERR:" string, so
 * every case compares as a plain string. Both functions get the fixture's one connection and its
 * now_ clock, and tests reassign now_ to show which stored times come from the request time. Rows
 * are planted and read back with exec_sql and query_strings, which take the database file path
 * rather than conn_. Create cases cover required fields, defaults, coercion of optional keys, the
 * look-up by name, schedules and SQLite errors. Update cases cover the id look-up, merge rules,
 * schedule changes and failures after the row is loaded.
 */
#include "deployment_ops/deployments.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "support/fixture.h"

namespace tarnvale {
namespace {

using tarnvale_test::exec_sql;
using tarnvale_test::query_strings;
using tarnvale_test::Row;

// Request time with milliseconds and an explicit offset. created_at, updated_at and interval
// next-run times in the replies repeat this exact text, fraction included.
constexpr const char* kNowText = "2024-05-01T10:15:30.250+00:00";

// A parse failure is recorded as a test failure showing the text. A default json::Value is then
// returned so the test can go on and fail at its own comparison.
json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

// Each test gets its own temporary directory and database file, so rows never carry over between
// tests.
class DeploymentsTest : public ::testing::Test {
 protected:
  // The schema is written to the file before the connection opens, so conn_ sees every table. The
  // clock parse is dereferenced unchecked because the constant is fixed.
  void SetUp() override {
    ASSERT_TRUE(tarnvale_test::create_host_schema(db_));
    auto conn = sqlite::Connection::open(db_);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    conn_ = std::move(*conn);
    now_ = *parse_rfc3339(kNowText);
  }

  // The reply as JSON text, or "ERR:" and the error text.
  std::string create(std::string_view request) { return text(create_deployment(conn_, js(request), now_)); }
  // Both helpers read now_ at call time, so reassigning it between calls changes only the later
  // requests.
  std::string update(std::string_view request) { return text(update_deployment(conn_, js(request), now_)); }

  // A value is written as compact JSON, with keys in the alphabetical order the expected replies
  // show. An error gets the "ERR:" prefix, so an error can never equal a JSON reply.
  static std::string text(const Result<json::Value>& r) {
    return r ? json::write(*r) : "ERR:" + r.error();
  }

  // Creates a deployment and answers its id.
  std::string create_id(std::string_view request) {
    // On failure the error text is reported and "" is returned. Later column() calls then give
    // "ROWS:0" instead of reading a wrong row.
    auto d = create_deployment(conn_, js(request), now_);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error());
    if (!d) return "";
    // The reply is taken to be an object whose id member is a string. find and as_string are
    // dereferenced unchecked.
    return *d->find("id")->as_string();
  }

  // One column of the row with this id as SQLite's text, "NULL" for NULL.
  std::string column(const std::string& id, const std::string& expr) {
    // The id and the expression are spliced straight into the SQL text, so expr can be any SQL
    // expression over the row, such as quote() or a || join.
    auto rows = query_strings(db_, "SELECT " + expr + " FROM deployments WHERE id = '" + id + "'");
    // Any row count other than one is reported as "ROWS:n". For example, an empty id gives
    // "ROWS:0", which never matches an expected value.
    if (rows.size() != 1) return "ROWS:" + std::to_string(rows.size());
    // value_or maps SQL NULL to the text "NULL", the same text that quote() and the coalesce calls
    // produce in the cases below.
    return rows[0][0].value_or("NULL");
  }

  // count(*) always yields exactly one row, so indexing [0][0] is safe here.
  std::string count() { return query_strings(db_, "SELECT count(*) FROM deployments")[0][0].value_or(""); }

  tarnvale_test::TempDir dir_;
  std::string db_ = dir_.file("deployments.sqlite");
  sqlite::Connection conn_;
  UtcTime now_;
};

// ---- create ------------------------------------------------------------------

TEST_F(DeploymentsTest, CreateNeedsNameThenFlowName) {
  // name is checked before flow_name. A non-object request, a missing name, a non-string name or a
  // null name all fail on name. Only a string name lets the check reach flow_name, where a
  // non-string value fails the same way.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "missing string field name"},
      {"[\"name\",\"flow_name\"]", "missing string field name"},
      {"null", "missing string field name"},
      {R"({"name":5,"flow_name":"f"})", "missing string field name"},
      {R"({"name":null})", "missing string field name"},
      {R"({"name":"n"})", "missing string field flow_name"},
      {R"({"name":"n","flow_name":["f"]})", "missing string field flow_name"},
  };
  for (const auto& [request, want] : cases) EXPECT_EQ(create(request), std::string("ERR:") + want) << request;
  // None of the rejected requests leaves a row behind.
  EXPECT_EQ(count(), "0");
}

TEST_F(DeploymentsTest, CreateWithDefaults) {
  std::string reply = create(R"({"name":"nightly","flow_name":"etl"})");
  auto v = js(reply);
  const std::string id = *v.find("id")->as_string();
  // The checks below fix the layout of a random UUID: 36 characters in 8-4-4-4-12 groups, version
  // digit '4' at index 14, and only lowercase hex digits and hyphens.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  // The full default reply has every column present. Absent optional keys are null,
  // collision_strategy is ENQUEUE, the work pool is default-process-pool, parameters are an empty
  // object, and both timestamps equal the request time.
  EXPECT_EQ(reply,
            "{\"collision_strategy\":\"ENQUEUE\",\"concurrency_limit\":null,"
            "\"created_at\":\"2024-05-01T10:15:30.250+00:00\",\"default_parameters\":{},"
            "\"entrypoint\":null,\"flow_name\":\"etl\",\"id\":\"" + id + "\",\"name\":\"nightly\","
            "\"path\":null,\"paused\":false,\"schedule_cron\":null,\"schedule_enabled\":false,"
            "\"schedule_interval_seconds\":null,\"schedule_next_run_at\":null,\"schedule_rrule\":null,"
            "\"updated_at\":\"2024-05-01T10:15:30.250+00:00\",\"work_pool_id\":\"default-process-pool\"}");
  // What is stored, with its storage classes.
  EXPECT_EQ(query_strings(db_, "SELECT default_parameters, typeof(paused), paused, "
                               "typeof(concurrency_limit), collision_strategy, "
                               "typeof(schedule_enabled), schedule_enabled, work_pool_id FROM deployments"),
            (std::vector<Row>{{"{}", "integer", "0", "null", "ENQUEUE", "integer", "0",
                               "default-process-pool"}}));
}

// Each case appends one JSON fragment to a minimal create request. It then reads a single SQL
// expression from the new row.
TEST_F(DeploymentsTest, CreateReadsOptionalKeys) {
  struct Case {
    const char* keys;  // appended to name and flow_name
    const char* expr;
    const char* stored;
  };
  // Coercions shown here: a non-string entrypoint or path is stored as NULL. Any JSON parameters
  // value is stored as canonical compact text with sorted keys, and null is stored as the text
  // null. Only JSON true sets paused. concurrency_limit keeps only integers that fit in a signed
  // 64-bit value, so 3.0, 3e0 and 2^64-1 become NULL. Any string strategy is kept, even an empty
  // one. A non-string strategy falls back to ENQUEUE, and a null work pool to the default.
  const Case cases[] = {
      {R"("entrypoint":"main.py:flow","path":"/srv")", "entrypoint || '|' || path", "main.py:flow|/srv"},
      {R"("entrypoint":5,"path":null)", "quote(entrypoint) || quote(path)", "NULLNULL"},
      {R"("default_parameters":null)", "default_parameters", "null"},
      {R"("default_parameters":{"b":1,"a":[ 1 , {"d":0,"c":0} ]})", "default_parameters",
       "{\"a\":[1,{\"c\":0,\"d\":0}],\"b\":1}"},
      {R"("default_parameters":"text")", "default_parameters", "\"text\""},
      {R"("paused":true)", "paused", "1"},
      {R"("paused":"true")", "paused", "0"},
      {R"("paused":1)", "paused", "0"},
      {R"("concurrency_limit":3)", "quote(concurrency_limit)", "3"},
      {R"("concurrency_limit":-2)", "quote(concurrency_limit)", "-2"},
      {R"("concurrency_limit":3.0)", "quote(concurrency_limit)", "NULL"},
      {R"("concurrency_limit":3e0)", "quote(concurrency_limit)", "NULL"},
      {R"("concurrency_limit":"3")", "quote(concurrency_limit)", "NULL"},
      {R"("concurrency_limit":true)", "quote(concurrency_limit)", "NULL"},
      {R"("concurrency_limit":9223372036854775807)", "quote(concurrency_limit)", "9223372036854775807"},
      {R"("concurrency_limit":18446744073709551615)", "quote(concurrency_limit)", "NULL"},
      {R"("collision_strategy":"")", "quote(collision_strategy)", "''"},
      {R"("collision_strategy":"cancel_new")", "collision_strategy", "cancel_new"},
      {R"("collision_strategy":5)", "collision_strategy", "ENQUEUE"},
      {R"("work_pool_id":"gpu")", "work_pool_id", "gpu"},
      {R"("work_pool_id":null)", "work_pool_id", "default-process-pool"},
  };
  // Every case needs its own name (d0, d1, …). Otherwise create would return the first deployment
  // instead of inserting a new one.
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "d" + std::to_string(n++);
    std::string id = create_id(R"({"name":")" + name + R"(","flow_name":"f",)" + c.keys + "}");
    EXPECT_EQ(column(id, c.expr), c.stored) << c.keys;
  }
}

// Stored as the text null, the parameters read back as JSON null, not as the {} used for missing
// or unreadable text. The member is still present.
TEST_F(DeploymentsTest, CreateDefaultParametersNullReadsBackAsNull) {
  auto v = js(create(R"({"name":"n","flow_name":"f","default_parameters":null})"));
  ASSERT_NE(v.find("default_parameters"), nullptr);
  EXPECT_TRUE(v.find("default_parameters")->is_null());
}

// A second create with an existing name returns the stored deployment's reply unchanged. Its cron
// "bad" with schedule_enabled true would fail validation, so the match must end the request before
// any schedule is checked.
TEST_F(DeploymentsTest, ExistingNameAnswersTheFirstUnchanged) {
  std::string first = create(R"({"name":"n","flow_name":"f","default_parameters":{"a":1}})");
  // Moving the clock years ahead shows that neither created_at nor updated_at is rewritten by the
  // repeated create.
  now_ = *parse_rfc3339("2030-01-01T00:00:00Z");
  EXPECT_EQ(create(R"({"name":"n","flow_name":"other","default_parameters":[],"paused":true,)"
                   R"("schedule_cron":"bad","schedule_enabled":true})"),
            first);
  EXPECT_EQ(count(), "1");
  // flow_name is still required before the look-up.
  EXPECT_EQ(create(R"({"name":"n"})"), "ERR:missing string field flow_name");
  // Names are compared exactly.
  EXPECT_NE(create(R"({"name":"N","flow_name":"f"})"), first);
  // "N" differs from "n" only in case, yet it makes a second row.
  EXPECT_EQ(count(), "2");
}

// want joins interval, cron, rrule, next run and enabled flag with '|', with NULL written out.
TEST_F(DeploymentsTest, CreateSchedules) {
  struct Case {
    const char* keys;
    const char* want;  // interval|cron|rrule|next|enabled as stored
  };
  // Only one schedule kind is ever stored. RRule wins over cron, cron wins over interval, and a
  // blank cron counts as absent. The first next run depends on the kind. An interval runs at now
  // itself, 10:15:30.250. The six-field, seconds-first cron "0 0 * * * *" runs at the next full
  // hour, 11:00:00, with no fraction. FREQ=DAILY runs one day after now. An interval of 0 and 60.0
  // get no next run, and 60.0 is not kept at all. A disabled cron and an explicit next-run string
  // are stored without validation.
  const Case cases[] = {
      {R"("schedule_interval_seconds":60,"schedule_enabled":true)",
       "60|NULL|NULL|2024-05-01T10:15:30.250+00:00|1"},
      {R"("schedule_interval_seconds":60,"schedule_cron":"0 0 * * * *","schedule_rrule":"FREQ=DAILY",)"
       R"("schedule_enabled":true)",
       "NULL|NULL|FREQ=DAILY|2024-05-02T10:15:30.250+00:00|1"},
      {R"("schedule_cron":"0 0 * * * *","schedule_enabled":true)",
       "NULL|0 0 * * * *|NULL|2024-05-01T11:00:00+00:00|1"},
      {R"("schedule_cron":"   ","schedule_interval_seconds":30,"schedule_enabled":true)",
       "30|NULL|NULL|2024-05-01T10:15:30.250+00:00|1"},
      {R"("schedule_interval_seconds":0,"schedule_enabled":true)", "0|NULL|NULL|NULL|1"},
      {R"("schedule_interval_seconds":60.0,"schedule_enabled":true)", "NULL|NULL|NULL|NULL|1"},
      {R"("schedule_cron":"bad","schedule_enabled":false)", "NULL|bad|NULL|NULL|0"},
      {R"("schedule_interval_seconds":60,"schedule_next_run_at":"not a time","schedule_enabled":true)",
       "60|NULL|NULL|not a time|1"},
  };
  // The s-prefixed names keep each case a new deployment.
  int n = 0;
  for (const auto& c : cases) {
    std::string id =
        create_id(R"({"name":"s)" + std::to_string(n++) + R"(","flow_name":"f",)" + c.keys + "}");
    // coalesce makes each NULL column the text NULL, so the five values join into one comparable
    // string. schedule_enabled is never NULL after a create.
    EXPECT_EQ(column(id, "coalesce(schedule_interval_seconds,'NULL') || '|' || coalesce(schedule_cron,'NULL')"
                         " || '|' || coalesce(schedule_rrule,'NULL') || '|' ||"
                         " coalesce(schedule_next_run_at,'NULL') || '|' || schedule_enabled"),
              c.want)
        << c.keys;
  }
}

// Each rejected schedule returns the parser's own message and inserts no row. Minute 61 is out of
// range, RRule COUNT is refused, and a cron whose year field is 2020 has no occurrence after the
// request time.
TEST_F(DeploymentsTest, CreateScheduleErrorsWriteNothing) {
  EXPECT_EQ(create(R"({"name":"n","flow_name":"f","schedule_cron":"0 61 * * * *","schedule_enabled":true})"),
            "ERR:0 61 * * * *\n  ^\nMinutes must be less than 59. ('61' specified.)");
  EXPECT_EQ(create(R"({"name":"n","flow_name":"f","schedule_rrule":"FREQ=DAILY;COUNT=2",)"
                   R"("schedule_enabled":true})"),
            "ERR:RRule COUNT is not supported; use UNTIL or trigger fixed runs manually");
  EXPECT_EQ(create(R"({"name":"n","flow_name":"f","schedule_cron":"0 0 0 1 1 * 2020",)"
                   R"("schedule_enabled":true})"),
            "ERR:cron expression has no upcoming occurrence");
  EXPECT_EQ(count(), "0");
}

// SQLite's error messages come back unchanged as the error text: a trigger's RAISE message, a
// constraint failure, a bad stored type and a missing table.
TEST_F(DeploymentsTest, CreateReportsSqliteTexts) {
  ASSERT_TRUE(exec_sql(db_, "CREATE TRIGGER refuse BEFORE INSERT ON deployments "
                            "BEGIN SELECT RAISE(ABORT, 'host refuses'); END;"));
  EXPECT_EQ(create(R"({"name":"n","flow_name":"f"})"), "ERR:host refuses");

  ASSERT_TRUE(exec_sql(db_, "DROP TRIGGER refuse; CREATE UNIQUE INDEX one_flow ON deployments(flow_name);"));
  // The first row with flow f goes in. The second, under a new name, breaks the added unique index
  // on flow_name.
  ASSERT_NE(create(R"({"name":"a","flow_name":"f"})").substr(0, 4), "ERR:");
  EXPECT_EQ(create(R"({"name":"b","flow_name":"f"})"),
            "ERR:UNIQUE constraint failed: deployments.flow_name");

  // A stored row that cannot be read fails the look-up by name.
  ASSERT_TRUE(exec_sql(db_, "UPDATE deployments SET paused = 'x'"));
  // Name a already exists, so the look-up reads the stored row. The text in paused makes that read
  // fail before anything else happens.
  EXPECT_EQ(create(R"({"name":"a","flow_name":"f"})"),
            "ERR:Invalid column type Text at index: 6, name: paused");

  ASSERT_TRUE(exec_sql(db_, "DROP TABLE deployments"));
  EXPECT_EQ(create(R"({"name":"a","flow_name":"f"})"), "ERR:no such table: deployments");
}

// ---- update ------------------------------------------------------------------

TEST_F(DeploymentsTest, UpdateNeedsAnExistingId) {
  // deployment_id must be a string member of an object. Missing, numeric, null and array requests
  // all fail with the same message.
  for (const char* request : {"{}", R"({"deployment_id":5})", R"({"deployment_id":null})", "[]"}) {
    EXPECT_EQ(update(request), "ERR:missing string field deployment_id") << request;
  }
  EXPECT_EQ(update(R"({"deployment_id":"nope"})"), "ERR:deployment not found");
  // Ids are plain text, compared exactly.
  std::string id = create_id(R"({"name":"n","flow_name":"f"})");
  // Generated ids are lowercase hex. The uppercased copy is not found, so the look-up does no case
  // folding.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(update(R"({"deployment_id":")" + upper + R"("})"), "ERR:deployment not found");
}

TEST_F(DeploymentsTest, UpdateWithOnlyTheIdNormalizesTheStoredRow) {
  // d1 is planted with spaced, unsorted parameters, paused 7, and NULL strategy and work pool. d2
  // has unparseable parameters, strategy X and pool 'pool'.
  ASSERT_TRUE(exec_sql(db_,
                       "INSERT INTO deployments VALUES ('d1','n','f','e',NULL,' { \"b\" : 1, \"a\" : 2 } ',7,"
                       "NULL,NULL,NULL,NULL,NULL,NULL,0,NULL,'c0','u0');"
                       "INSERT INTO deployments VALUES ('d2','m','f',NULL,NULL,'{broken',0,NULL,'X',NULL,"
                       "NULL,NULL,NULL,0,'pool','c0','u0');"));
  // Only the id selects the row. name, flow_name, work_pool_id, id and created_at in the request
  // change nothing. The bare update still rewrites d1: parameters are canonicalized, paused 7
  // becomes true, the NULL strategy becomes ENQUEUE, and updated_at takes now_. The reply shows
  // the default pool even though the stored column stays NULL.
  EXPECT_EQ(update(R"({"deployment_id":"d1","name":"x","flow_name":"y","work_pool_id":"z",)"
                   R"("id":"d9","created_at":"never"})"),
            "{\"collision_strategy\":\"ENQUEUE\",\"concurrency_limit\":null,\"created_at\":\"c0\","
            "\"default_parameters\":{\"a\":2,\"b\":1},\"entrypoint\":\"e\",\"flow_name\":\"f\","
            "\"id\":\"d1\",\"name\":\"n\",\"path\":null,\"paused\":true,\"schedule_cron\":null,"
            "\"schedule_enabled\":false,\"schedule_interval_seconds\":null,"
            "\"schedule_next_run_at\":null,\"schedule_rrule\":null,"
            "\"updated_at\":\"2024-05-01T10:15:30.250+00:00\",\"work_pool_id\":\"default-process-pool\"}");
  // d2 is untouched by d1's update. d1's work pool column really stays NULL, while its paused and
  // strategy are now stored normalized.
  EXPECT_EQ(query_strings(db_, "SELECT id, name, flow_name, quote(work_pool_id), default_parameters, "
                               "paused, collision_strategy, created_at FROM deployments ORDER BY id"),
            (std::vector<Row>{{"d1", "n", "f", "NULL", "{\"a\":2,\"b\":1}", "1", "ENQUEUE", "c0"},
                              {"d2", "m", "f", "'pool'", "{broken", "0", "X", "c0"}}));
  // Updating d2 replaces its unparseable parameters with {}, the value the row reader shows for
  // them.
  ASSERT_NE(update(R"({"deployment_id":"d2"})").substr(0, 4), "ERR:");
  EXPECT_EQ(column("d2", "default_parameters"), "{}");
}

TEST_F(DeploymentsTest, UpdateMergeRules) {
  struct Case {
    const char* keys;  // appended to deployment_id
    const char* expr;
    const char* stored;
  };
  // The stored row before each case.
  const char* base =
      "UPDATE deployments SET entrypoint = 'e0', path = 'p0', default_parameters = '{\"k\":0}', "
      "paused = 1, concurrency_limit = 5, collision_strategy = 'CANCEL_NEW'";
  // Rules shown here: an absent key keeps the stored value. Null keeps parameters, paused and the
  // strategy, but clears entrypoint and concurrency_limit. A non-string entrypoint or path clears
  // it. Any non-null JSON value replaces the parameters. Any non-null paused value other than true
  // clears paused. A non-integer limit clears the limit. A non-string strategy resets it to
  // ENQUEUE.
  const Case cases[] = {
      {"", "entrypoint || path || default_parameters || paused || concurrency_limit || collision_strategy",
       "e0p0{\"k\":0}15CANCEL_NEW"},
      {R"("entrypoint":"e1","path":"p1")", "entrypoint || path", "e1p1"},
      {R"("entrypoint":null,"path":7)", "quote(entrypoint) || quote(path)", "NULLNULL"},
      {R"("default_parameters":null)", "default_parameters", "{\"k\":0}"},
      {R"("default_parameters":[1])", "default_parameters", "[1]"},
      {R"("default_parameters":{"z":1})", "default_parameters", "{\"z\":1}"},
      {R"("default_parameters":false)", "default_parameters", "false"},
      {R"("paused":null)", "paused", "1"},
      {R"("paused":"no")", "paused", "0"},
      {R"("paused":0)", "paused", "0"},
      {R"("paused":false)", "paused", "0"},
      {R"("concurrency_limit":null)", "quote(concurrency_limit)", "NULL"},
      {R"("concurrency_limit":2.0)", "quote(concurrency_limit)", "NULL"},
      {R"("concurrency_limit":-1)", "quote(concurrency_limit)", "-1"},
      {R"("collision_strategy":null)", "collision_strategy", "CANCEL_NEW"},
      {R"("collision_strategy":5)", "collision_strategy", "ENQUEUE"},
      {R"("collision_strategy":"")", "quote(collision_strategy)", "''"},
  };
  // One deployment serves every case.
  std::string id = create_id(R"({"name":"n","flow_name":"f"})");
  for (const auto& c : cases) {
    // The row is reset before each case, so every case starts from the same stored values.
    ASSERT_TRUE(exec_sql(db_, base));
    // An empty fragment adds no comma, which leaves a request holding only the id.
    std::string keys = *c.keys ? std::string(",") + c.keys : "";
    ASSERT_NE(update(R"({"deployment_id":")" + id + "\"" + keys + "}").substr(0, 4), "ERR:") << c.keys;
    EXPECT_EQ(column(id, c.expr), c.stored) << c.keys;
  }
  ASSERT_TRUE(exec_sql(db_, base));
  // true is the one paused value that keeps 1.
  ASSERT_NE(update(R"({"deployment_id":")" + id + R"(","paused":true})").substr(0, 4), "ERR:");
  EXPECT_EQ(column(id, "paused"), "1");
}

TEST_F(DeploymentsTest, UpdateSchedules) {
  // An earlier clock with no fraction gives the interval's first next run, 09:00:00+00:00. The
  // steps below can then show which next runs are kept and which are recomputed.
  now_ = *parse_rfc3339("2024-05-01T09:00:00Z");
  std::string id = create_id(
      R"({"name":"n","flow_name":"f","schedule_interval_seconds":60,"schedule_enabled":true})");
  const std::string schedule =
      "coalesce(schedule_interval_seconds,'NULL') || '|' || coalesce(schedule_cron,'NULL') || '|' || "
      "coalesce(schedule_rrule,'NULL') || '|' || coalesce(schedule_next_run_at,'NULL') || '|' || "
      "schedule_enabled";
  // Every step runs at kNowText, whatever earlier steps set. It returns the error reply, or else
  // the schedule columns read back.
  auto step = [&](const std::string& keys) {
    now_ = *parse_rfc3339(kNowText);
    std::string reply = update(R"({"deployment_id":")" + id + "\"," + keys + "}");
    return reply.substr(0, 4) == "ERR:" ? reply : column(id, schedule);
  };
  EXPECT_EQ(column(id, schedule), "60|NULL|NULL|2024-05-01T09:00:00+00:00|1");
  // A new kind clears the interval but keeps the old next run time ...
  EXPECT_EQ(step(R"("schedule_cron":"0 0 * * * *")"),
            "NULL|0 0 * * * *|NULL|2024-05-01T09:00:00+00:00|1");
  // ... unless the request clears it too.
  EXPECT_EQ(step(R"("schedule_next_run_at":null)"), "NULL|0 0 * * * *|NULL|2024-05-01T11:00:00+00:00|1");
  // A null schedule_enabled leaves the flag on.
  EXPECT_EQ(step(R"("schedule_enabled":null)"), "NULL|0 0 * * * *|NULL|2024-05-01T11:00:00+00:00|1");
  // A string is not true, so "yes" turns the schedule off. The cron text and next run stay.
  EXPECT_EQ(step(R"("schedule_enabled":"yes")"), "NULL|0 0 * * * *|NULL|2024-05-01T11:00:00+00:00|0");
  // Switched off, a broken rule is stored; switching it on fails and writes nothing.
  EXPECT_EQ(step(R"("schedule_rrule":"FREQ=YEARLY","schedule_next_run_at":5)"),
            "NULL|NULL|FREQ=YEARLY|NULL|0");
  // Turning the stored yearly rule on fails validation. Both the flag and the rule stay as they
  // were.
  EXPECT_EQ(step(R"("schedule_enabled":true)"), "ERR:unsupported RRule FREQ: YEARLY");
  EXPECT_EQ(column(id, schedule), "NULL|NULL|FREQ=YEARLY|NULL|0");
  // A valid hourly rule together with enabling gives a next run of now_ plus one hour:
  // 10:15:30.250 becomes 11:15:30.250.
  EXPECT_EQ(step(R"("schedule_rrule":"FREQ=HOURLY","schedule_enabled":true)"),
            "NULL|NULL|FREQ=HOURLY|2024-05-01T11:15:30.250+00:00|1");
  // Clearing the rule brings nothing back: the cron text was cleared before.
  EXPECT_EQ(step(R"("schedule_rrule":null,"schedule_interval_seconds":30)"),
            "30|NULL|NULL|2024-05-01T11:15:30.250+00:00|1");
}

TEST_F(DeploymentsTest, UpdateFailuresAfterTheLoad) {
  std::string id = create_id(R"({"name":"n","flow_name":"f"})");
  // An unreadable stored row fails the load.
  ASSERT_TRUE(exec_sql(db_, "UPDATE deployments SET concurrency_limit = 1.5"));
  // The failed type check names the column and its index. The load fails before any write.
  EXPECT_EQ(update(R"({"deployment_id":")" + id + R"("})"),
            "ERR:Invalid column type Real at index: 7, name: concurrency_limit");
  // The readable value is restored before the trigger case.
  ASSERT_TRUE(exec_sql(db_, "UPDATE deployments SET concurrency_limit = NULL"));
  // A row that is gone by the read-back: the write is kept, the reply fails.
  ASSERT_TRUE(exec_sql(db_, "CREATE TABLE graveyard (id TEXT, updated_at TEXT);"
                            "CREATE TRIGGER vanish AFTER UPDATE ON deployments BEGIN "
                            "INSERT INTO graveyard VALUES (new.id, new.updated_at); "
                            "DELETE FROM deployments WHERE id = new.id; END;"));
  // The trigger copies the updated row into graveyard and then deletes it. The update itself
  // succeeds, but reading the row back finds nothing.
  EXPECT_EQ(update(R"({"deployment_id":")" + id + R"("})"), "ERR:Query returned no rows");
  // The saved row shows that the update ran with now_ as updated_at.
  EXPECT_EQ(query_strings(db_, "SELECT updated_at FROM graveyard"), (std::vector<Row>{{kNowText}}));
}

}  // namespace
}  // namespace tarnvale
