// Dispatch by kind, parameter reading, paging walks, the exact statement
// texts (as compile errors quote them) and queries from many threads.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "ui_read/ui_read.h"

namespace tarnvale {
namespace {

using tarnvale_test::create_host_schema;
using tarnvale_test::exec_sql;
using tarnvale_test::TempDir;

// Drives run_ui_query through its dispatch: kind names, required parameters, limit and cursor
// parsing, paging walks, open and compile errors, and calls from many threads. q folds an answer,
// or "ERR:" plus its error, into one text. rid, add_flow_runs, summarize and range_down let the
// paging tests compare the numbers carried in item ids instead of whole answers. QueryTest gives
// each test a new file with the host schema, while the QueryDispatch and QueryThreads tests make
// their own files. Paged kinds return rows by seq descending; next_cursor is the last item's seq
// as a JSON string, and sending it back as cursor fetches the rows with lower seq.
std::string q(const std::string& db, std::string_view kind, std::string_view params) {
  auto r = run_ui_query(db, kind, params);
  return r ? *r : "ERR:" + r.error();
}

// A uuid-shaped id that carries its number, so answers show which rows came.
std::string rid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// `n` flow runs with seq 1..n, each with name "flow" and state RUNNING.
void add_flow_runs(const std::string& db, int n) {
  // All rows go in one BEGIN..COMMIT text through a single exec_sql call. OR IGNORE skips an id
  // that is already stored, and the ASSERT returns only from this helper.
  std::string rows = "BEGIN;";
  for (int i = 1; i <= n; ++i) {
    rows += "INSERT OR IGNORE INTO flow_runs(id,name,state,version,created_at,updated_at,"
            "parent_flow_run_id,parent_task_run_id,root_flow_run_id,execution_mode,depth) VALUES('" +
            rid(i) + "','flow','RUNNING',1,'c','u',NULL,NULL,NULL,NULL,0);";
  }
  ASSERT_TRUE(exec_sql(db, rows + "COMMIT;"));
}

// The ids of a page's items, in order, and its next_cursor text.
struct PageSummary {
  // Numbers read back from rid-shaped ids, in answer order.
  std::vector<int> ids;
  // The raw JSON text of next_cursor with its quotes, such as "27", or the bare text null.
  std::string cursor;
};

// Scans for each "id" key whose value has rid's prefix and parses the next twelve characters. The
// marker's leading quote keeps keys such as task_run_id from matching.
PageSummary summarize(const std::string& answer) {
  PageSummary s;
  size_t at = 0;
  const std::string marker = "\"id\":\"00000000-0000-4000-8000-";
  while ((at = answer.find(marker, at)) != std::string::npos) {
    at += marker.size();
    s.ids.push_back(std::stoi(answer.substr(at, 12)));
  }
  // Takes everything after "next_cursor": (14 characters) except the closing brace, so an answer
  // ending ,"next_cursor":"1"} yields "1" with its quotes. An error answer has no such key, and
  // the fallback text carries the answer into the failure message.
  size_t c = answer.rfind("\"next_cursor\":");
  if (c != std::string::npos) {
    s.cursor = answer.substr(c + 14, answer.size() - c - 15);
  } else {
    s.cursor = "<none: " + answer + ">";
  }
  return s;
}

// Inclusive and descending, like a newest-first page: range_down(5, 1) is 5, 4, 3, 2, 1. If from
// is below to, the list is empty.
std::vector<int> range_down(int from, int to) {
  std::vector<int> v;
  for (int i = from; i >= to; --i) v.push_back(i);
  return v;
}

class QueryTest : public ::testing::Test {
 protected:
  // Same setup as KindsTest: a new file in a temporary directory, given the host schema, with a
  // failure being fatal.
  void SetUp() override {
    db_ = dir_.file("runs.db");
    ASSERT_TRUE(create_host_schema(db_));
  }
  TempDir dir_;
  std::string db_;
};

// Each kind's required parameter counts as absent when the params text is empty, not JSON, not an
// object or truncated, or when it holds the key as an empty string or a non-string. Every such
// case answers "<name> required".
TEST_F(QueryTest, RequiredParameters) {
  struct {
    std::string_view kind, error;
  } kinds[] = {
      {"logs", "flow_run_id required"},       {"events", "flow_run_id required"},
      {"task_runs", "flow_run_id required"},  {"flow_run_detail", "flow_run_id required"},
      {"artifacts_flow", "flow_run_id required"}, {"artifact", "artifact_id required"},
      {"artifacts_task", "task_run_id required"},
  };
  const std::string_view texts[] = {
      "", "not json", "[]", "null", "\"flow_run_id\"", R"({"flow_run_id":""})",
      R"({"flow_run_id":42,"artifact_id":null,"task_run_id":["x"]})", "{\"flow_run_id\":\"x\"",
  };
  for (auto& k : kinds) {
    for (auto text : texts) {
      EXPECT_EQ(q(db_, k.kind, text), "ERR:" + std::string(k.error)) << k.kind << " " << text;
    }
  }
  // Kinds without a required parameter run with their defaults.
  for (auto text : texts) {
    // The same unusable texts are not errors for these kinds; they answer as if no parameter had
    // been given.
    EXPECT_EQ(q(db_, "flow_runs", text), R"({"items":[],"next_cursor":null})") << text;
    EXPECT_EQ(q(db_, "flows", text), R"({"items":[],"next_cursor":null})") << text;
    EXPECT_EQ(q(db_, "tasks", text), "[]") << text;
  }
  // A blank is a present parameter: it is not trimmed.
  EXPECT_EQ(q(db_, "logs", R"({"flow_run_id":" "})"), R"({"items":[],"next_cursor":null})");
}

TEST_F(QueryTest, UnusableLimitsFallBackToTheDefault) {
  // 60 runs against the flow_runs default of 50. Among these cases, only plain-digit positive
  // integers that fit int64 are used, so 10.0, 1e1, a quoted number and 2^63 all fall back. A
  // repeated key takes its last value, and the int64 maximum returns all 60.
  add_flow_runs(db_, 60);
  struct {
    std::string_view params;
    size_t items;
  } cases[] = {
      {R"({"limit":0})", 50},     {R"({"limit":-5})", 50},   {R"({"limit":2.5})", 50},
      {R"({"limit":10.0})", 50},  {R"({"limit":1e1})", 50},  {R"({"limit":"10"})", 50},
      {R"({"limit":true})", 50},  {R"({"limit":null})", 50}, {R"({"limit":[1]})", 50},
      {R"({"limit":9223372036854775808})", 50},
      {R"({"limit":1})", 1},      {R"({"limit":59})", 59},   {R"({"limit":5,"limit":7})", 7},
      {R"({"limit":9223372036854775807})", 60},
  };
  for (auto& c : cases) {
    PageSummary s = summarize(q(db_, "flow_runs", c.params));
    EXPECT_EQ(s.ids.size(), c.items) << c.params;
    // The first id is 60 in every case: the highest seq comes first whatever the limit.
    EXPECT_EQ(s.ids.front(), 60) << c.params;
  }
}

// One row more than each kind's default is stored, so an answer of exactly
// the default shows that default applied.
TEST_F(QueryTest, DefaultLimitsPerKind) {
  // Each table gets one row more than its kind's default: 501 logs and events, and 201 of the
  // rest. The first flow run's id is f, so the tasks join finds a flow for every task run, and
  // each flow run and task run has its own name, which gives 201 groups.
  ASSERT_TRUE(exec_sql(db_, R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501)
INSERT INTO logs(id,flow_run_id,task_run_id,level,message,timestamp)
  SELECT 'l' || i,'f',NULL,'INFO','m','t' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501)
INSERT INTO events(event_id,run_id,data,timestamp) SELECT 'e' || i,'f',NULL,'t' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201)
INSERT INTO flow_runs(id,name,state,version,created_at,updated_at,depth)
  SELECT CASE i WHEN 1 THEN 'f' ELSE 'f' || i END,'n' || i,'RUNNING',1,'c','u',0 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201)
INSERT INTO task_runs(id,flow_run_id,task_name,state,version,created_at,updated_at)
  SELECT 't' || i,'f','task' || i,'PENDING',0,'c','u' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201)
INSERT INTO artifacts(id,flow_run_id,task_run_id,artifact_type,key,summary,created_at)
  SELECT 'a' || i,'f','t','result','k',NULL,'c' FROM n;
)"));
  struct {
    std::string_view kind, params;
    size_t items;
  } cases[] = {
      {"logs", R"({"flow_run_id":"f"})", 500},      {"events", R"({"flow_run_id":"f"})", 500},
      {"flow_runs", "", 50},                        {"task_runs", R"({"flow_run_id":"f"})", 200},
      {"flows", "", 200},                           {"tasks", "", 200},
      {"artifacts_flow", R"({"flow_run_id":"f"})", 200},
      {"artifacts_task", R"({"task_run_id":"t"})", 200},
  };
  for (auto& c : cases) {
    std::string answer = q(db_, c.kind, c.params);
    // Every item is an object with a first key; a page's own object too.
    size_t objects = 0;
    // Counts each { followed by a quote, that is, each object with a first key. NULL event data
    // answers as {} and so is not counted.
    for (size_t at = 0; (at = answer.find("{\"", at)) != std::string::npos; ++at) ++objects;
    // Paged kinds wrap their items in an object of their own, which must not be counted. tasks and
    // the artifact lists answer bare arrays.
    if (answer.starts_with("{\"items\"")) --objects;
    EXPECT_EQ(objects, c.items) << c.kind << " " << answer.substr(0, 80);
  }
}

TEST_F(QueryTest, CursorTexts) {
  // 60 runs, three per page. A string holding a decimal int64, with an optional sign or leading
  // zeros, becomes the seq bound: "30" gives 29, 28, 27 and the cursor "27". Zero and negative
  // values leave no lower seq, so the page is empty. Every other form here, including a bare
  // number, spaces, an exponent, a lone sign and 2^63, is ignored, and the first page comes back.
  add_flow_runs(db_, 60);
  struct {
    std::string_view cursor;
    int first;  // id of the first item; 0 for an empty page
  } cases[] = {
      {R"("30")", 29}, {R"("+30")", 29}, {R"("030")", 29}, {R"("-0")", 0}, {R"("-5")", 0},
      {R"("9223372036854775807")", 60}, {R"("-9223372036854775808")", 0},
      // Ignored: the first page comes back.
      {"30", 60}, {R"("")", 60}, {R"(" 30")", 60}, {R"("30 ")", 60}, {R"("1e3")", 60},
      {R"("+")", 60}, {R"("-")", 60}, {R"("+-5")", 60}, {R"("abc")", 60}, {R"("3.0")", 60},
      {R"("9223372036854775808")", 60}, {"null", 60},
  };
  for (auto& c : cases) {
    std::string params = R"({"limit":3,"cursor":)" + std::string(c.cursor) + "}";
    PageSummary s = summarize(q(db_, "flow_runs", params));
    // An empty page never carries a cursor.
    if (c.first == 0) {
      EXPECT_TRUE(s.ids.empty()) << c.cursor;
      EXPECT_EQ(s.cursor, "null") << c.cursor;
    } else {
      // A full page of three starting at first, with the last item's seq as the cursor.
      EXPECT_EQ(s.ids, range_down(c.first, c.first - 2)) << c.cursor;
      EXPECT_EQ(s.cursor, "\"" + std::to_string(c.first - 2) + "\"") << c.cursor;
    }
  }
}

// A page that fills its limit carries a cursor even when nothing is left, and the next request
// answers an empty page with null. A limit above the row count gives a short page and no cursor.
TEST_F(QueryTest, FullPageCarriesCursorUntilAnEmptyPage) {
  add_flow_runs(db_, 5);
  PageSummary s = summarize(q(db_, "flow_runs", R"({"limit":5})"));
  EXPECT_EQ(s.ids, range_down(5, 1));
  EXPECT_EQ(s.cursor, "\"1\"");
  EXPECT_EQ(q(db_, "flow_runs", R"({"limit":5,"cursor":"1"})"),
            R"({"items":[],"next_cursor":null})");
  s = summarize(q(db_, "flow_runs", R"({"limit":6})"));
  EXPECT_EQ(s.ids.size(), 5u);
  EXPECT_EQ(s.cursor, "null");
}

TEST_F(QueryTest, NegativeSeqCursor) {
  // seq is set explicitly to negative values. Descending seq lists -1, -2, -3 first, so the ids
  // come out 1, 2, 3 and the cursor is the signed text "-3". The next request, seq < -3, leaves
  // only id 4: a short page with no cursor.
  ASSERT_TRUE(exec_sql(db_,
      "INSERT INTO flow_runs(seq,id,name,state,version,created_at,updated_at,depth) VALUES"
      "(-1,'" + rid(1) + "','f','RUNNING',1,'c','u',0),"
      "(-2,'" + rid(2) + "','f','RUNNING',1,'c','u',0),"
      "(-3,'" + rid(3) + "','f','RUNNING',1,'c','u',0),"
      "(-4,'" + rid(4) + "','f','RUNNING',1,'c','u',0)"));
  PageSummary s = summarize(q(db_, "flow_runs", R"({"limit":3})"));
  EXPECT_EQ(s.ids, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.cursor, "\"-3\"");
  s = summarize(q(db_, "flow_runs", R"({"limit":3,"cursor":"-3"})"));
  EXPECT_EQ(s.ids, (std::vector<int>{4}));
  EXPECT_EQ(s.cursor, "null");
}

TEST_F(QueryTest, TaskRunPagingWalk) {
  std::string rows = "BEGIN;";
  // Every tenth task run belongs to flow other, so the filter must skip those rows across page
  // borders.
  for (int i = 1; i <= 450; ++i) {
    rows += "INSERT INTO task_runs(id,flow_run_id,task_name,planned_node_id,state,version,"
            "created_at,updated_at,kind,child_flow_run_id,child_deployment_run_id,gate_open_at,"
            "contribute_to_flow_state) VALUES('" + rid(i) + "','" +
            (i % 10 == 0 ? std::string("other") : std::string("flow")) +
            "','t',NULL,'PENDING',0,'c','u','task',NULL,NULL,NULL,1);";
  }
  ASSERT_TRUE(exec_sql(db_, rows + "COMMIT;"));
  // 405 task runs of "flow": pages of 200, 200 and 5, every row once.
  std::vector<int> seen;
  std::vector<size_t> sizes;
  // Holds the cursor as raw JSON text, quotes included, so it can be pasted back into params as it
  // is.
  std::string cursor;
  // At most ten requests, so a cursor that never becomes null cannot loop forever.
  for (int guard = 0; guard < 10; ++guard) {
    std::string params = R"({"flow_run_id":"flow")" +
                         (cursor.empty() ? std::string() : ",\"cursor\":" + cursor) + "}";
    PageSummary s = summarize(q(db_, "task_runs", params));
    sizes.push_back(s.ids.size());
    seen.insert(seen.end(), s.ids.begin(), s.ids.end());
    if (s.cursor == "null") break;
    cursor = s.cursor;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 5}));
  std::vector<int> expected;
  for (int i = 450; i >= 1; --i) {
    if (i % 10 != 0) expected.push_back(i);
  }
  // The flow's ids from 450 down, skipping multiples of ten. Each row appears exactly once, with
  // none repeated or lost at a page border.
  EXPECT_EQ(seen, expected);
}

TEST_F(QueryTest, LogPagingWithFiltersAndEvents) {
  std::string rows = "BEGIN;";
  // Log i has task t when i is odd and level ERROR when i is a multiple of three. An event goes
  // into the events table alongside each log, so event i also has seq i there.
  for (int i = 1; i <= 12; ++i) {
    rows += "INSERT INTO logs(id,flow_run_id,task_run_id,level,message,timestamp) VALUES('" +
            rid(i) + "','f'," + (i % 2 ? "'t'" : "NULL") + ",'" + (i % 3 ? "INFO" : "ERROR") +
            "','m','ts');";
    rows += "INSERT INTO events(event_id,run_id,task_run_id,from_state,to_state,event_type,kind,"
            "data,timestamp) VALUES('e" + std::to_string(i) + "','f',NULL,'PENDING','RUNNING',"
            "NULL,'k','{}','ts');";
  }
  ASSERT_TRUE(exec_sql(db_, rows + "COMMIT;"));
  // Task "t" rows are the odd ones; with level INFO: 11, 7, 5, 1 (not 9, 3).
  PageSummary s =
      summarize(q(db_, "logs", R"({"flow_run_id":"f","task_run_id":"t","level":"INFO","limit":2})"));
  EXPECT_EQ(s.ids, (std::vector<int>{11, 7}));
  EXPECT_EQ(s.cursor, "\"7\"");
  s = summarize(q(db_, "logs",
                  R"({"flow_run_id":"f","task_run_id":"t","level":"INFO","limit":2,"cursor":"7"})"));
  EXPECT_EQ(s.ids, (std::vector<int>{5, 1}));
  EXPECT_EQ(s.cursor, "\"1\"");
  // Without filters, cursor 4 leaves seq 3, 2, 1. The limit of 20 is not filled, so there is no
  // cursor.
  s = summarize(q(db_, "logs", R"({"flow_run_id":"f","limit":20,"cursor":"4"})"));
  EXPECT_EQ(s.ids, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(s.cursor, "null");

  // Cursor 12 leaves e11 and e10. The page fills its limit of two, so next_cursor is "10".
  std::string ev = q(db_, "events", R"({"flow_run_id":"f","limit":2,"cursor":"12"})");
  EXPECT_EQ(ev,
            R"({"items":[{"data":{},"event_id":"e11","event_type":null,"from_state":"PENDING","kind":"k","run_id":"f","task_run_id":null,"timestamp":"ts","to_state":"RUNNING"},)"
            R"({"data":{},"event_id":"e10","event_type":null,"from_state":"PENDING","kind":"k","run_id":"f","task_run_id":null,"timestamp":"ts","to_state":"RUNNING"}],"next_cursor":"10"})");
}

TEST(QueryDispatch, UnknownKindOpensTheFileFirst) {
  TempDir dir;
  // Kind names must match exactly: a different case, a space or a hyphen makes the kind unknown,
  // yet the file exists afterwards. Each kind's file is named from its length and first character,
  // which keeps these five distinct.
  for (std::string_view kind : {"Logs", " logs", "logs ", "", "flow-runs"}) {
    std::string db = dir.file("k" + std::to_string(kind.size()) + std::string(kind.substr(0, 1)) + ".db");
    EXPECT_EQ(q(db, kind, "{}"), "ERR:unknown query kind: " + std::string(kind));
    EXPECT_TRUE(std::filesystem::exists(db)) << kind;
  }
  // An open failure is reported in its place.
  std::string bad = dir.file("missing-dir/x.db");
  // The open error, with its path, comes back in place of the unknown-kind error.
  EXPECT_EQ(q(bad, "Logs", "{}"), "ERR:unable to open database file: " + bad);
}

TEST(QueryDispatch, DatabasesWithoutTablesFailWithSqliteText) {
  TempDir dir;
  const std::string typo = dir.file("typo.db");
  // A file that did not exist, the empty path and ":memory:" all open as databases with no tables.
  // Each kind fails with SQLite's text naming the table it reads, and flows reads flow_runs.
  for (const std::string& db : {typo, std::string(), std::string(":memory:")}) {
    EXPECT_EQ(q(db, "logs", R"({"flow_run_id":"f"})"), "ERR:no such table: logs") << db;
    EXPECT_EQ(q(db, "flows", ""), "ERR:no such table: flow_runs") << db;
    EXPECT_EQ(q(db, "artifact", R"({"artifact_id":"a"})"), "ERR:no such table: artifacts") << db;
  }
  // The typo file is created but stays at zero bytes.
  EXPECT_TRUE(std::filesystem::exists(typo));
  EXPECT_EQ(std::filesystem::file_size(typo), 0u);
}

// Tables with none of the columns the statements name: every statement
// fails to compile and the error quotes its whole text.
TEST(QueryDispatch, StatementTextsAreExact) {
  TempDir dir;
  const std::string db = dir.file("bare.db");
  // Each table has only column x, so every statement fails with no such column.
  ASSERT_TRUE(exec_sql(db,
                       "CREATE TABLE logs(x); CREATE TABLE events(x); CREATE TABLE flow_runs(x);"
                       "CREATE TABLE task_runs(x); CREATE TABLE artifacts(x);"));
  // logs keeps its parameter numbers ?1 to ?5 whether or not the optional clauses appear: the
  // cursor clause adds seq < ?4, and the limit stays ?5.
  const std::string logs =
      "SELECT seq,id,flow_run_id,task_run_id,level,message,timestamp FROM logs WHERE flow_run_id = "
      "?1 AND (?2 IS NULL OR task_run_id = ?2) AND (?3 IS NULL OR level = ?3)";
  const std::string events =
      "SELECT seq,event_id,run_id,task_run_id,from_state,to_state,event_type,kind,data,timestamp "
      "FROM events WHERE run_id = ?1";
  // flow_runs keeps ?1 for state and ?2 for the cursor, joining them with WHERE or AND as needed.
  // seq is the first selected column in each of the four paged statements.
  const std::string flow_runs =
      "SELECT seq,id,name,state,version,created_at,updated_at,parent_flow_run_id,"
      "parent_task_run_id,root_flow_run_id,execution_mode,depth FROM flow_runs";
  const std::string task_runs =
      "SELECT seq,id,flow_run_id,task_name,planned_node_id,state,version,created_at,updated_at,"
      "kind,child_flow_run_id,child_deployment_run_id FROM task_runs WHERE flow_run_id = ?1";
  const std::string artifacts =
      "SELECT id,flow_run_id,task_run_id,artifact_type,key,summary,created_at FROM artifacts WHERE ";
  // Shared tail of events, flow_runs and task_runs, whose limit is ?3.
  const std::string tail = " ORDER BY seq DESC LIMIT ?3";
  struct {
    std::string_view kind, params;
    std::string sql;
  } cases[] = {
      {"logs", R"({"flow_run_id":"f"})", logs + " ORDER BY seq DESC LIMIT ?5"},
      {"logs", R"({"flow_run_id":"f","cursor":"9"})", logs + " AND seq < ?4 ORDER BY seq DESC LIMIT ?5"},
      {"events", R"({"flow_run_id":"f"})", events + tail},
      {"events", R"({"flow_run_id":"f","cursor":"9"})", events + " AND seq < ?2" + tail},
      {"flow_runs", "", flow_runs + tail},
      {"flow_runs", R"({"cursor":"9"})", flow_runs + " WHERE seq < ?2" + tail},
      {"flow_runs", R"({"state":"RUNNING"})", flow_runs + " WHERE state = ?1" + tail},
      {"flow_runs", R"({"state":"RUNNING","cursor":"9"})",
       flow_runs + " WHERE state = ?1 AND seq < ?2" + tail},
      {"task_runs", R"({"flow_run_id":"f"})", task_runs + tail},
      {"task_runs", R"({"flow_run_id":"f","cursor":"9"})", task_runs + " AND seq < ?2" + tail},
      {"flow_run_detail", R"({"flow_run_id":"f"})",
       "SELECT id,name,state,version,created_at,updated_at,parent_flow_run_id,parent_task_run_id,"
       "root_flow_run_id,execution_mode,depth FROM flow_runs WHERE id = ?1 LIMIT 1"},
      {"flows", "",
       "SELECT name,MAX(updated_at) AS updated_at,COUNT(*) AS run_count FROM flow_runs GROUP BY "
       "name ORDER BY updated_at DESC LIMIT ?1"},
      {"tasks", "",
       "SELECT tr.task_name,COUNT(*) AS run_count,MAX(tr.updated_at) AS updated_at\n"
       "               FROM task_runs tr\n"
       "               JOIN flow_runs fr ON fr.id = tr.flow_run_id\n"
       "               WHERE (?1 IS NULL OR fr.name = ?1)\n"
       "               GROUP BY tr.task_name\n"
       "               ORDER BY updated_at DESC\n"
       "               LIMIT ?2"},
      {"artifact", R"({"artifact_id":"a"})",
       "SELECT id,flow_run_id,task_run_id,artifact_type,key,summary,created_at FROM artifacts "
       "WHERE id = ?1 LIMIT 1"},
      {"artifacts_flow", R"({"flow_run_id":"f"})",
       artifacts + "flow_run_id = ?1 ORDER BY created_at DESC LIMIT ?2"},
      {"artifacts_task", R"({"task_run_id":"t"})",
       artifacts + "task_run_id = ?1 ORDER BY created_at DESC LIMIT ?2"},
  };
  // cases[12] is tasks, whose text keeps newlines and fifteen-space indents; checking its length
  // pins that spacing.
  EXPECT_EQ(cases[12].sql.size(), 317u);
  for (auto& c : cases) {
    std::string err = q(db, c.kind, c.params);
    std::string middle = " in " + c.sql + " at offset ";
    size_t at = err.find(middle);
    ASSERT_NE(at, std::string::npos) << c.kind << " " << c.params << "\n" << err;
    EXPECT_TRUE(err.starts_with("ERR:no such column: ")) << err;
    // Everything after the quoted statement must be a non-empty run of digits.
    std::string offset = err.substr(at + middle.size());
    EXPECT_FALSE(offset.empty());
    EXPECT_EQ(offset.find_first_not_of("0123456789"), std::string::npos) << err;
  }
}

// Threads each query several files at once; every answer is the one the
// main thread computed.
TEST(QueryThreads, ManyThreadsManyFiles) {
  TempDir dir;
  // Four files holding 20 to 23 runs, so each file has its own expected answer, computed on this
  // thread before any worker starts.
  constexpr int kFiles = 4;
  std::vector<std::string> dbs;
  std::vector<std::string> expected;
  for (int f = 0; f < kFiles; ++f) {
    dbs.push_back(dir.file("t" + std::to_string(f) + ".db"));
    ASSERT_TRUE(create_host_schema(dbs.back()));
    add_flow_runs(dbs.back(), 20 + f);
    expected.push_back(q(dbs.back(), "flow_runs", R"({"limit":7})"));
  }
  constexpr int kThreads = 8;
  // Each thread counts into its own slot, so no counter is shared between threads.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // (t + i) % kFiles moves each thread through all four files, and the threads start on
        // different files.
        int f = (t + i) % kFiles;
        if (q(dbs[f], "flow_runs", R"({"limit":7})") != expected[f]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  // A shared error text would also match in every thread; checking that the expected answers start
  // as pages rules that out.
  for (int f = 0; f < kFiles; ++f) {
    EXPECT_TRUE(expected[f].starts_with(R"({"items":[{"created_at":"c")")) << expected[f];
  }
}

}  // namespace
}  // namespace tarnvale
