// Persisted run operations on a bound engine (WAL file), each beside a
// baseline that runs the same SQL straight through the SQLite C API,
// prepared per use and in the same transactions.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarnvale.h"
#include "time/time.h"
#include "uuid/uuid.h"

namespace {

// The flow and task run ids that bound_engine_with_task creates and that every transition and raw
// statement targets.
constexpr char kFlow[] = "6f1c2b1e-8c3b-4a8e-9d55-0b5a1f6f1c01";
constexpr char kTask[] = "7a2d3c4f-1b2c-4d3e-8f40-5a6b7c8d9e02";

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh database file with the host's schema, in WAL mode.
std::string fresh_db(const char* tag) {
  // One counter across all tags keeps paths distinct within a process; e.g. fresh_db("single")
  // with the counter at 0 gives single1.db.
  static int counter = 0;
  std::string dir = "/tmp/tarnvale-bench-" + std::to_string(getpid());

  (void)std::system(("mkdir -p " + dir).c_str());
  std::string path = dir + "/" + tag + std::to_string(++counter) + ".db";
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::string schema = read_file(TARNVALE_SCHEMA_SQL);
  sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

// Formats n as the last 12 hex digits of a fixed UUID, e.g. 255 gives
// 00000000-0000-4000-8000-0000000000ff; used both as transition token and as task run id.
std::string token(uint64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(n));
  return buf;
}

// The reply is never inspected; DoNotOptimize keeps the call from being dropped.
void call(uint64_t h, const char* op, const std::string& payload) {
  char* reply = tarnvale_control(h, op, payload.c_str());
  benchmark::DoNotOptimize(reply);
  tarnvale_free_string(reply);
}

// Creates the flow run and its RUNNING task run through the persist ops so their rows exist in the
// file; the raw baselines call it only for these rows and free the engine at once.
uint64_t bound_engine_with_task(const std::string& db) {
  uint64_t h = tarnvale_engine_new();
  call(h, "bind_db", "{\"db_path\":\"" + db + "\"}");
  call(h, "create_flow_run_persist", std::string("{\"id\":\"") + kFlow +
                                         "\",\"name\":\"f\",\"state\":\"RUNNING\",\"version\":0}");
  call(h, "create_task_run_persist", std::string("{\"id\":\"") + kTask + "\",\"flow_run_id\":\"" +
                                         kFlow + "\",\"task_key\":\"t\",\"state\":\"RUNNING\",\"version\":0}");
  return h;
}

// Odd n pauses, even n resumes: from the RUNNING task, n = 1, 2, 3 give PAUSED, RUNNING, PAUSED,
// so each request is a real change with a new token.
std::string task_request(uint64_t n) {
  return std::string("{\"task_run_id\":\"") + kTask + "\",\"to_state\":\"" +
         ((n & 1) ? "PAUSED" : "RUNNING") + "\",\"transition_token\":\"" + token(n) +
         "\",\"transition_kind\":\"bench\"}";
}

// ---- raw SQLite: the same statements, prepared per use ----

struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, 0x8046, nullptr);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  }
  ~Raw() { sqlite3_close(db); }

  // Texts take the free indices in order, skipping those listed in ints or nulls; rows are stepped
  // through and dropped, and no error is reported.
  void run(const char* sql, const std::vector<std::string>& texts,
           const std::vector<std::pair<int, int64_t>>& ints = {},
           const std::vector<int>& nulls = {}) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v3(db, sql, -1, 0, &st, nullptr);
    int i = 1;
    for (const auto& t : texts) {
      while (std::find_if(ints.begin(), ints.end(), [&](auto& p) { return p.first == i; }) !=
                 ints.end() ||
             std::find(nulls.begin(), nulls.end(), i) != nulls.end()) {
        ++i;
      }
      sqlite3_bind_text(st, i++, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
    for (const auto& [idx, v] : ints) sqlite3_bind_int64(st, idx, v);
    for (int idx : nulls) sqlite3_bind_null(st, idx);
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
  }

  // The statements of one persisted task transition with "task_completed".
  void task_transition(uint64_t n, const std::string& data) {
    std::string now = tarnvale::now_rfc3339();
    std::string state = (n & 1) ? "PAUSED" : "RUNNING";
    std::string from = (n & 1) ? "RUNNING" : "PAUSED";
    // Binds state to 1, n as the version to 2, now to 3 and the task id to 4.
    run("UPDATE task_runs SET state = ?, version = ?, updated_at = ? WHERE id = ?",
        {state, now, kTask}, {{2, static_cast<int64_t>(n)}});
    // Index 7 (kind) is bound NULL, so data lands on 8 and now on 9; from is always the opposite
    // of state.
    run("INSERT OR IGNORE INTO events(event_id,run_id,task_run_id,from_state,to_state,"
        "event_type,kind,data,timestamp) VALUES(?,?,?,?,?,?,?,?,?)",
        {tarnvale::uuid_to_string(tarnvale::new_uuid_v4()), kFlow, kTask, from, state,
         "task_completed", data, now},
        {}, {7});
    // The log and artifact rows each take a fresh clock reading instead of reusing now.
    run("INSERT INTO logs(id,flow_run_id,task_run_id,level,message,timestamp) "
        "VALUES(?,?,?,?,?,?)",
        {tarnvale::uuid_to_string(tarnvale::new_uuid_v4()), kFlow, kTask, "INFO",
         "t: task_completed", tarnvale::now_rfc3339()});
    run("INSERT INTO artifacts(id,flow_run_id,task_run_id,artifact_type,key,summary,"
        "created_at) VALUES(?,?,?,?,?,?,?)",
        {tarnvale::uuid_to_string(tarnvale::new_uuid_v4()), kFlow, kTask, "result", "t-result",
         data, tarnvale::now_rfc3339()});
  }
};

// The result data put into each event and artifact row.
const char kData[] = "{\"rows\":42,\"table\":\"orders\"}";

void BM_SetTaskStatePersist(benchmark::State& state) {
  uint64_t h = bound_engine_with_task(fresh_db("single"));
  uint64_t n = 0;
  for (auto _ : state) {
    // n starts at 1, so the first call pauses the task that was created RUNNING.
    ++n;
    call(h, "set_task_state_persist",
         std::string("{\"event_type\":\"task_completed\",\"data\":") + kData +
             ",\"request\":" + task_request(n) + "}");
  }
  tarnvale_engine_free(h);
}

void BM_SetTaskStatePersist_RawSqlite(benchmark::State& state) {
  std::string db = fresh_db("rawsingle");
  // The engine is freed before the timed loop; only the rows it created remain.
  uint64_t h = bound_engine_with_task(db);
  tarnvale_engine_free(h);
  Raw raw(db);
  uint64_t n = 0;
  // No BEGIN is issued, so each of the four statements commits on its own in SQLite's autocommit
  // mode.
  for (auto _ : state) raw.task_transition(++n, kData);
}

void BM_CreateTaskRunPersist(benchmark::State& state) {
  uint64_t h = bound_engine_with_task(fresh_db("create"));
  uint64_t n = 0;
  for (auto _ : state) {
    // token(++n) gives each new task run a distinct id.
    call(h, "create_task_run_persist",
         std::string("{\"id\":\"") + token(++n) + "\",\"flow_run_id\":\"" + kFlow +
             "\",\"task_key\":\"t\",\"state\":\"PENDING\",\"version\":0}");
  }
  tarnvale_engine_free(h);
}

void BM_CreateTaskRunPersist_RawSqlite(benchmark::State& state) {
  Raw raw(fresh_db("rawcreate"));
  uint64_t n = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    // Reads the task_runs column list every iteration, touching column 1, the column name, of each
    // row.
    sqlite3_prepare_v3(raw.db, "PRAGMA table_info(task_runs)", -1, 0, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    }
    sqlite3_finalize(st);
    std::string created = tarnvale::now_rfc3339();
    std::string updated = tarnvale::now_rfc3339();
    // Texts go to 1, 2, 3, 5, 7, 8 and 9; version at 6 is 0, contribute_to_flow_state at 13 is 1,
    // and 4, 10, 11 and 12 are NULL.
    raw.run("INSERT OR IGNORE INTO task_runs(id,flow_run_id,task_name,planned_node_id,state,"
            "version,created_at,updated_at,kind,child_flow_run_id,child_deployment_run_id,"
            "gate_open_at,contribute_to_flow_state) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
            {token(++n), kFlow, "t", "PENDING", created, updated, "task"},
            {{6, 0}, {13, 1}}, {4, 10, 11, 12});
  }
}

void BM_SetTaskStatesPersistBatch100(benchmark::State& state) {
  uint64_t h = bound_engine_with_task(fresh_db("batch"));
  uint64_t n = 0;
  for (auto _ : state) {
    // Building the 100-item payload is kept out of the measured time.
    state.PauseTiming();
    std::string payload = "{\"items\":[";
    for (int i = 0; i < 100; ++i) {
      if (i) payload += ",";
      payload += std::string("{\"event_type\":\"task_completed\",\"data\":") + kData +
                 ",\"request\":" + task_request(++n) + "}";
    }
    payload += "]}";
    state.ResumeTiming();
    call(h, "set_task_states_persist_batch", payload);
  }
  // Counts transitions, not calls, so items_per_second compares directly with the
  // single-transition benchmarks.
  state.SetItemsProcessed(state.iterations() * 100);
  tarnvale_engine_free(h);
}

void BM_SetTaskStatesPersistBatch100_RawSqlite(benchmark::State& state) {
  std::string db = fresh_db("rawbatch");
  uint64_t h = bound_engine_with_task(db);
  tarnvale_engine_free(h);
  Raw raw(db);
  uint64_t n = 0;
  for (auto _ : state) {
    // One explicit transaction wraps all 100 transitions, unlike the autocommit single baseline.
    sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // n carries over between iterations, so the PAUSED/RUNNING alternation and version numbers
    // continue.
    for (int i = 0; i < 100; ++i) raw.task_transition(++n, kData);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

// Each registration runs on one thread and reports in microseconds.
BENCHMARK(BM_SetTaskStatePersist)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetTaskStatePersist_RawSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateTaskRunPersist)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateTaskRunPersist_RawSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetTaskStatesPersistBatch100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetTaskStatesPersistBatch100_RawSqlite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
