// UI read queries against a file of 100,000 rows per table: a 50-row
// "flow_runs" page and 500-row "logs" and "events" pages through
// run_ui_query, beside a baseline that drives the SQLite C API directly with
// the same statement and writes the same JSON text. The ratio of the two is
// the cost of the library's own layers (parameter parsing, pool lookup,
// strict reading, proving stored event data is in the writer's form).
// Compare in alternating rounds:
//   ui_read_bench --benchmark_repetitions=20 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ui_read/ui_read.h"

namespace {

// Each of the three tables gets this many rows, and the fixture counts the flow_runs page as full
// because 50 is far below it.
constexpr int kRows = 100000;
// Logs and events both take their flow id as uuid(1, i % kLogFlows), so each of flows 0 to 19 owns
// 5000 logs and 5000 events, enough to fill a 500-row page.
constexpr int kLogFlows = 20;  // logs spread over this many flow runs

// The indexes on logs.flow_run_id and events.run_id give the per-flow WHERE clauses of kLogsSql
// and kEventsSql an index to use instead of walking all 100,000 rows.
constexpr const char* kSchema = R"(
CREATE TABLE flow_runs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE, name TEXT, state TEXT,
  version INTEGER, created_at TEXT, updated_at TEXT, parent_flow_run_id TEXT,
  parent_task_run_id TEXT, root_flow_run_id TEXT, execution_mode TEXT, depth INTEGER);
CREATE TABLE logs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE, flow_run_id TEXT,
  task_run_id TEXT, level TEXT, message TEXT, timestamp TEXT);
CREATE INDEX logs_flow_run_id ON logs(flow_run_id);
CREATE TABLE events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT UNIQUE, run_id TEXT,
  task_run_id TEXT, from_state TEXT, to_state TEXT, event_type TEXT, kind TEXT,
  data TEXT, timestamp TEXT);
CREATE INDEX events_run_id ON events(run_id);
)";

// The limit is numbered ?3, so the statement has three parameter slots; raw_flow_runs_page binds
// ?1 and ?2 to NULL although this text never references them.
constexpr const char* kFlowRunsSql =
    "SELECT seq,id,name,state,version,created_at,updated_at,parent_flow_run_id,"
    "parent_task_run_id,root_flow_run_id,execution_mode,depth FROM flow_runs "
    "ORDER BY seq DESC LIMIT ?3";
// ?1 is the flow id, and ?2 and ?3 are filters that switch off when bound NULL through the "IS
// NULL OR" clauses; ?4 is unreferenced and ?5 is the limit.
constexpr const char* kLogsSql =
    "SELECT seq,id,flow_run_id,task_run_id,level,message,timestamp FROM logs WHERE "
    "flow_run_id = ?1 AND (?2 IS NULL OR task_run_id = ?2) AND (?3 IS NULL OR level = ?3) "
    "ORDER BY seq DESC LIMIT ?5";
// Same shape as the flow_runs query: ?1 filters by run, ?2 is an unreferenced slot and ?3 is the
// limit.
constexpr const char* kEventsSql =
    "SELECT seq,event_id,run_id,task_run_id,from_state,to_state,event_type,kind,data,"
    "timestamp FROM events WHERE run_id = ?1 ORDER BY seq DESC LIMIT ?3";

// The kind goes into the second group, so ids of different kinds never share text for the same n;
// flow_runs uses kind 1, task ids kind 2, logs kind 3 and events kind 4.
std::string uuid(int kind, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012x", n * 2654435761u, kind,
                n & 0xfff, (n >> 12) & 0xfff, n);
  return buf;
}

// Maps n seconds onto day-of-month (1 to 28), hour, minute and second fields, plus a six-digit
// fraction; for example n = 90061 gives day 02 and time 01:01:01 with fraction 193059, and the
// largest n used here (100029) keeps n * 7919 inside int.
std::string stamp(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2024-05-%02dT%02d:%02d:%02d.%06dZ", 1 + n / 86400 % 28,
                n / 3600 % 24, n / 60 % 60, n % 60, (n * 7919) % 1000000);
  return buf;
}

// Accepts the three success codes a step or exec can return, and aborts the whole run on anything
// else, so a broken fixture never yields timings.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// Builds the database file once, with 100,000 rows in each of flow_runs, logs and events, and
// keeps an open connection for the baseline.
struct Fixture {
  std::string dir;
  std::string db;
  std::string log_flow;  // the flow run whose logs are paged
  sqlite3* raw = nullptr;

  Fixture() {
    char tmpl[] = "/tmp/tarnvale-ui-read-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX suffix in place, so tmpl must stay a writable array rather than
    // a string literal.
    dir = mkdtemp(tmpl);
    db = dir + "/runs.db";
    sqlite3* w = nullptr;
    check(sqlite3_open(db.c_str(), &w), w);
    check(sqlite3_exec(w, kSchema, nullptr, nullptr, nullptr), w);
    // All 300,000 inserts share one transaction, committed just before the writer connection
    // closes.
    check(sqlite3_exec(w, "BEGIN", nullptr, nullptr, nullptr), w);
    sqlite3_stmt* fr = nullptr;
    check(sqlite3_prepare_v2(w,
                             "INSERT INTO flow_runs(id,name,state,version,created_at,updated_at,"
                             "parent_flow_run_id,parent_task_run_id,root_flow_run_id,"
                             "execution_mode,depth) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                             -1, &fr, nullptr),
          w);
    static const char* kStates[] = {"RUNNING", "COMPLETED", "FAILED", "PENDING"};
    for (int i = 0; i < kRows; ++i) {
      std::string id = uuid(1, i), created = stamp(i), updated = stamp(i + 30);
      std::string name = "flow-" + std::to_string(i % 37);
      std::string parent = uuid(1, i / 2);
      // SQLITE_TRANSIENT makes SQLite copy the text, because id, name and the other locals are
      // destroyed at the end of each loop pass; the constant strings use SQLITE_STATIC instead.
      sqlite3_bind_text(fr, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(fr, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(fr, 3, kStates[i % 4], -1, SQLITE_STATIC);
      sqlite3_bind_int64(fr, 4, i % 9);
      sqlite3_bind_text(fr, 5, created.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(fr, 6, updated.c_str(), -1, SQLITE_TRANSIENT);
      // Every third run (i = 0, 3, 6…) is a subflow with parent uuid(1, i / 2) and depth 1; the
      // others get NULL lineage and depth 0.
      if (i % 3 == 0) {
        sqlite3_bind_text(fr, 7, parent.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(fr, 8, uuid(2, i).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(fr, 9, parent.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(fr, 10, "subflow", -1, SQLITE_STATIC);
        sqlite3_bind_int64(fr, 11, 1);
      } else {
        // sqlite3_reset keeps earlier bindings, so both branches must bind slots 7 to 11;
        // otherwise a top-level run would inherit the previous subflow's parent ids.
        for (int p = 7; p <= 10; ++p) sqlite3_bind_null(fr, p);
        sqlite3_bind_int64(fr, 11, 0);
      }
      check(sqlite3_step(fr), w);
      sqlite3_reset(fr);
    }
    sqlite3_finalize(fr);
    sqlite3_stmt* lg = nullptr;
    check(sqlite3_prepare_v2(w,
                             "INSERT INTO logs(id,flow_run_id,task_run_id,level,message,timestamp) "
                             "VALUES(?,?,?,?,?,?)",
                             -1, &lg, nullptr),
          w);
    for (int i = 0; i < kRows; ++i) {
      std::string id = uuid(3, i), flow = uuid(1, i % kLogFlows), task = uuid(2, i / 3);
      // Rows with i % 5 == 0 are flow-level messages with a NULL task_run_id; every 13th row is
      // ERROR.
      std::string message = i % 5 == 0 ? "Flow state transition RUNNING -> COMPLETED"
                                       : "task-" + std::to_string(i % 11) + ": task_completed";
      std::string ts = stamp(i);
      sqlite3_bind_text(lg, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(lg, 2, flow.c_str(), -1, SQLITE_TRANSIENT);
      if (i % 5 == 0) {
        sqlite3_bind_null(lg, 3);
      } else {
        sqlite3_bind_text(lg, 3, task.c_str(), -1, SQLITE_TRANSIENT);
      }
      sqlite3_bind_text(lg, 4, i % 13 == 0 ? "ERROR" : "INFO", -1, SQLITE_STATIC);
      sqlite3_bind_text(lg, 5, message.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(lg, 6, ts.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(lg), w);
      sqlite3_reset(lg);
    }
    sqlite3_finalize(lg);
    sqlite3_stmt* ev = nullptr;
    check(sqlite3_prepare_v2(w,
                             "INSERT INTO events(event_id,run_id,task_run_id,from_state,to_state,"
                             "event_type,kind,data,timestamp) VALUES(?,?,?,?,?,?,?,?,?)",
                             -1, &ev, nullptr),
          w);
    for (int i = 0; i < kRows; ++i) {
      // As with the flow_runs loop, slots 3, 6, 7 and 8 are bound in both branches, so no value
      // from the previous row survives sqlite3_reset.
      std::string id = uuid(4, i), flow = uuid(1, i % kLogFlows), task = uuid(2, i / 3);
      std::string ts = stamp(i);
      sqlite3_bind_text(ev, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ev, 2, flow.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ev, 4, "RUNNING", -1, SQLITE_STATIC);
      sqlite3_bind_text(ev, 5, i % 7 == 0 ? "FAILED" : "COMPLETED", -1, SQLITE_STATIC);
      sqlite3_bind_text(ev, 9, ts.c_str(), -1, SQLITE_TRANSIENT);
      if (i % 5 == 0) {
        // A flow transition: no task, a kind, and "{}" as the writer stores.
        sqlite3_bind_null(ev, 3);
        sqlite3_bind_null(ev, 6);
        sqlite3_bind_text(ev, 7, "flow_completed", -1, SQLITE_STATIC);
        sqlite3_bind_text(ev, 8, "{}", -1, SQLITE_STATIC);
      } else {
        // A task transition with the caller's data, compact with sorted
        // keys as the library's writer stores it.
        std::string data = "{\"attempt\":" + std::to_string(1 + i % 3) +
                           ",\"duration_ms\":" + std::to_string(i * 37 % 100000) +
                           ",\"message\":\"task-" + std::to_string(i % 11) +
                           " finished \\\"ok\\\"\",\"result\":{\"ok\":true,\"rows\":" +
                           std::to_string(i % 1000) +
                           ",\"score\":0.75},\"tags\":[\"etl\",\"nightly\"]}";
        sqlite3_bind_text(ev, 3, task.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ev, 6, i % 7 == 0 ? "task_failed" : "task_completed", -1,
                          SQLITE_STATIC);
        sqlite3_bind_null(ev, 7);
        sqlite3_bind_text(ev, 8, data.c_str(), -1, SQLITE_TRANSIENT);
      }
      check(sqlite3_step(ev), w);
      sqlite3_reset(ev);
    }
    sqlite3_finalize(ev);
    check(sqlite3_exec(w, "COMMIT", nullptr, nullptr, nullptr), w);
    sqlite3_close(w);
    // Flow 7 owns the rows with i % 20 == 7, so i % 5 is always 2 for them: its logs all carry a
    // task id, and its events are all task transitions with a data object.
    log_flow = uuid(1, 7);

    // The baseline's connection, opened with the library's settings.
    check(sqlite3_open_v2(db.c_str(), &raw, 0x8046, nullptr), raw);
    // Extended codes and a 5000 ms busy wait match what the comment above calls the library's
    // connection settings.
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
  }

  // The error_code overload of remove_all reports failure through ec instead of throwing from a
  // destructor.
  ~Fixture() {
    sqlite3_close(raw);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// As a function-local static, the fixture is built on the first call from whichever benchmark runs
// first, and it is destroyed at program exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// ---- the baseline: C API and a hand-written JSON writer ----

void raw_str(std::string& out, const unsigned char* p, int n) {
  // run marks the start of the pending span of bytes that need no escape; such spans are appended
  // in one piece when an escape is met or at the end.
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  const char* s = reinterpret_cast<const char*>(p);
  int run = 0;
  for (int i = 0; i < n; ++i) {
    unsigned char c = p[i];
    // Bytes of 0x80 and above pass unchanged, so UTF-8 text is copied as stored; only quotes,
    // backslashes and bytes below 0x20 are escaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s + run, n - run);
  out += '"';
}

void raw_col(std::string& out, sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) {
    out += "null";
  } else {
    // The text is fetched before the byte count, so the count measures the text form that was just
    // returned.
    const unsigned char* p = sqlite3_column_text(st, i);
    raw_str(out, p, sqlite3_column_bytes(st, i));
  }
}

void raw_int(std::string& out, sqlite3_stmt* st, int i) {
  // 24 bytes hold any int64 in decimal, since the longest is 20 characters with its sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(st, i));
  out.append(buf, r.ptr);
}

// Column 0 of every query is seq, and the last one seen becomes the cursor.
std::string raw_page(sqlite3_stmt* st, int64_t limit, void (*row)(std::string&, sqlite3_stmt*)) {
  std::string out = "{\"items\":[";
  int64_t count = 0, last = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (count++ > 0) out += ',';
    row(out, st);
    last = sqlite3_column_int64(st, 0);
  }
  if (rc != SQLITE_DONE) std::abort();
  out += "],\"next_cursor\":";
  // A cursor is written whenever the page is full, with no lookahead row; seq is AUTOINCREMENT
  // from 1 in descending order, so the flow_runs page ends at seq 99951 and its cursor is "99951".
  if (count == limit) {
    out += '"';
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, last);
    out.append(buf, r.ptr);
    out += '"';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

void raw_flow_run_row(std::string& out, sqlite3_stmt* st) {
  // Keys are written in alphabetical order, while the column numbers follow the SELECT list;
  // check_same needs this order to give byte-identical text.
  out += "{\"created_at\":"; raw_col(out, st, 5);
  out += ",\"depth\":"; raw_int(out, st, 11);
  out += ",\"execution_mode\":"; raw_col(out, st, 10);
  out += ",\"id\":"; raw_col(out, st, 1);
  out += ",\"name\":"; raw_col(out, st, 2);
  out += ",\"parent_flow_run_id\":"; raw_col(out, st, 7);
  out += ",\"parent_task_run_id\":"; raw_col(out, st, 8);
  out += ",\"root_flow_run_id\":"; raw_col(out, st, 9);
  out += ",\"state\":"; raw_col(out, st, 3);
  out += ",\"updated_at\":"; raw_col(out, st, 6);
  out += ",\"version\":"; raw_int(out, st, 4);
  out += '}';
}

void raw_log_row(std::string& out, sqlite3_stmt* st) {
  out += "{\"flow_run_id\":"; raw_col(out, st, 2);
  out += ",\"id\":"; raw_col(out, st, 1);
  out += ",\"level\":"; raw_col(out, st, 4);
  out += ",\"message\":"; raw_col(out, st, 5);
  out += ",\"task_run_id\":"; raw_col(out, st, 3);
  out += ",\"timestamp\":"; raw_col(out, st, 6);
  out += '}';
}

// The stored data is already compact JSON as the writer writes it, so the
// baseline copies it; NULL reads as {}.
void raw_event_row(std::string& out, sqlite3_stmt* st) {
  out += "{\"data\":";
  if (sqlite3_column_type(st, 8) == SQLITE_NULL) {
    out += "{}";
  } else {
    // The text is copied without re-escaping, which gives the same bytes only because the fixture
    // stores data already compact with sorted keys.
    out.append(reinterpret_cast<const char*>(sqlite3_column_text(st, 8)),
               static_cast<size_t>(sqlite3_column_bytes(st, 8)));
  }
  out += ",\"event_id\":"; raw_col(out, st, 1);
  out += ",\"event_type\":"; raw_col(out, st, 6);
  out += ",\"from_state\":"; raw_col(out, st, 4);
  out += ",\"kind\":"; raw_col(out, st, 7);
  out += ",\"run_id\":"; raw_col(out, st, 2);
  out += ",\"task_run_id\":"; raw_col(out, st, 3);
  out += ",\"timestamp\":"; raw_col(out, st, 9);
  out += ",\"to_state\":"; raw_col(out, st, 5);
  out += '}';
}

std::string raw_flow_runs_page(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  // The statement is prepared and finalized on every call, so each timed iteration of the baseline
  // pays for preparation too.
  if (sqlite3_prepare_v3(db, kFlowRunsSql, -1, 0, &st, nullptr) != SQLITE_OK) std::abort();
  sqlite3_bind_null(st, 1);
  sqlite3_bind_null(st, 2);
  sqlite3_bind_int64(st, 3, 50);
  std::string out = raw_page(st, 50, raw_flow_run_row);
  sqlite3_finalize(st);
  return out;
}

std::string raw_logs_page(sqlite3* db, const std::string& flow) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, kLogsSql, -1, 0, &st, nullptr) != SQLITE_OK) std::abort();
  // SQLITE_STATIC requires flow to stay unchanged until sqlite3_finalize, which happens before
  // this function returns.
  sqlite3_bind_text(st, 1, flow.data(), static_cast<int>(flow.size()), SQLITE_STATIC);
  // NULL in ?2 and ?3 turns off the task and level filters; ?4 only fills the unreferenced slot
  // before the limit.
  sqlite3_bind_null(st, 2);
  sqlite3_bind_null(st, 3);
  sqlite3_bind_null(st, 4);
  sqlite3_bind_int64(st, 5, 500);
  std::string out = raw_page(st, 500, raw_log_row);
  sqlite3_finalize(st);
  return out;
}

std::string raw_events_page(sqlite3* db, const std::string& flow) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, kEventsSql, -1, 0, &st, nullptr) != SQLITE_OK) std::abort();
  sqlite3_bind_text(st, 1, flow.data(), static_cast<int>(flow.size()), SQLITE_STATIC);
  sqlite3_bind_null(st, 2);
  sqlite3_bind_int64(st, 3, 500);
  std::string out = raw_page(st, 500, raw_event_row);
  sqlite3_finalize(st);
  return out;
}

// run_ui_query takes the database path, not the baseline's open connection, and its result is
// tested, read through error(), or moved out.
std::string library_page(std::string_view kind, const std::string& params) {
  auto r = tarnvale::run_ui_query(fixture().db, kind, params);
  if (!r) {
    std::fprintf(stderr, "query failed: %s\n", r.error().c_str());
    std::abort();
  }
  return std::move(*r);
}

// Uuid text is only hex digits and dashes, so it is placed into the JSON unescaped.
std::string logs_params() { return "{\"flow_run_id\":\"" + fixture().log_flow + "\"}"; }

// Both sides must answer the same text, or the comparison means nothing.
void check_same(const std::string& lib, const std::string& raw, const char* what) {
  // This runs once, before timing starts, and only in the library benchmarks; either the library
  // or the baseline may trigger the fixture's construction first.
  if (lib != raw) {
    std::fprintf(stderr, "%s: the library and the baseline differ\n", what);
    std::abort();
  }
}

void BM_FlowRunsPage_Library(benchmark::State& state) {
  check_same(library_page("flow_runs", "{}"), raw_flow_runs_page(fixture().raw), "flow_runs");
  for (auto _ : state) benchmark::DoNotOptimize(library_page("flow_runs", "{}"));
  // Items are the rows per page: 50 here, and 500 for logs and events, because flow 7's 5000 rows
  // always fill the page.
  state.SetItemsProcessed(state.iterations() * 50);
}

void BM_FlowRunsPage_RawSqlite(benchmark::State& state) {
  sqlite3* db = fixture().raw;
  for (auto _ : state) benchmark::DoNotOptimize(raw_flow_runs_page(db));
  state.SetItemsProcessed(state.iterations() * 50);
}

void BM_LogsPage_Library(benchmark::State& state) {
  const std::string params = logs_params();
  check_same(library_page("logs", params), raw_logs_page(fixture().raw, fixture().log_flow), "logs");
  for (auto _ : state) benchmark::DoNotOptimize(library_page("logs", params));
  state.SetItemsProcessed(state.iterations() * 500);
}

void BM_LogsPage_RawSqlite(benchmark::State& state) {
  sqlite3* db = fixture().raw;
  const std::string& flow = fixture().log_flow;
  for (auto _ : state) benchmark::DoNotOptimize(raw_logs_page(db, flow));
  state.SetItemsProcessed(state.iterations() * 500);
}

// The events belong to the same flow runs as the logs.
void BM_EventsPage_Library(benchmark::State& state) {
  const std::string params = logs_params();
  check_same(library_page("events", params), raw_events_page(fixture().raw, fixture().log_flow),
             "events");
  for (auto _ : state) benchmark::DoNotOptimize(library_page("events", params));
  state.SetItemsProcessed(state.iterations() * 500);
}

void BM_EventsPage_RawSqlite(benchmark::State& state) {
  sqlite3* db = fixture().raw;
  const std::string& flow = fixture().log_flow;
  for (auto _ : state) benchmark::DoNotOptimize(raw_events_page(db, flow));
  state.SetItemsProcessed(state.iterations() * 500);
}

// The machine's other load only ever adds time, so with repetitions the
// minimum is the steadiest figure to compare.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The min statistic appears only when --benchmark_repetitions is above 1; it is added next to the
// mean, median and stddev rows.
BENCHMARK(BM_FlowRunsPage_Library)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);
BENCHMARK(BM_FlowRunsPage_RawSqlite)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);
BENCHMARK(BM_LogsPage_Library)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);
BENCHMARK(BM_LogsPage_RawSqlite)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);
BENCHMARK(BM_EventsPage_Library)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);
BENCHMARK(BM_EventsPage_RawSqlite)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

}  // namespace

// Supplies main, which parses the --benchmark_* flags and runs the registered benchmarks.
BENCHMARK_MAIN();
