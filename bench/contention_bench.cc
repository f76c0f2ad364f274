// Writers on one WAL file: lease acquire + release and run trigger with 1
// and 8 engines (one thread and one connection each), each beside a
// baseline that runs the same statements in the same transactions straight
// through the SQLite C API on 1 and 8 connections. items_per_second counts
// the iterations whose every call succeeded, "failed" the others (a busy
// answer, for instance), both over all threads.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tarnvale.h"
#include "time/time.h"
#include "uuid/uuid.h"

namespace {

// Must match the id of the deployments row seeded by shared_db; both trigger benchmarks name it,
// the raw one in its SELECT and INSERT.
constexpr char kDeployment[] = "bench-deployment";

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One database file per benchmark and thread count, shared by its threads:
// the host's schema in WAL mode, a limit "pool" with room for every thread,
// and one deployment.
const std::string& shared_db(const std::string& name, int threads) {
  // Statics shared by all threads of all benchmarks; under the mutex the first thread of a run
  // builds the file and the others only look up its path.
  static std::mutex mu;
  static std::map<std::string, std::string> paths;
  std::lock_guard<std::mutex> lock(mu);
  // The thread count is in the key, so 1-thread and 8-thread runs use separate files, e.g. acquire
  // with 8 threads gives acquire-8.db.
  const std::string key = name + "-" + std::to_string(threads);
  auto it = paths.find(key);
  // The returned reference points into a std::map node, which later insertions do not move.
  if (it != paths.end()) return it->second;

  const std::string dir = "/tmp/tarnvale-bench-" + std::to_string(getpid());
  (void)std::system(("mkdir -p " + dir).c_str());
  std::string path = dir + "/" + key + ".db";
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const std::string schema = read_file(TARNVALE_SCHEMA_SQL);
  sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr);
  // WAL mode is stored in the file, so the connections opened later inherit it.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "INSERT INTO deployments (id,name,flow_name,default_parameters,paused,"
               "schedule_enabled,created_at,updated_at) VALUES ('bench-deployment','d','f',"
               "'{\"p\":1}',0,0,'t','t')",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);

  // A short-lived engine creates the limit named pool through the library with room for 1e9 slots;
  // the raw acquire baseline finds this same row by name.
  uint64_t h = tarnvale_engine_new();
  tarnvale_free_string(tarnvale_control(h, "bind_db", ("{\"db_path\":\"" + path + "\"}").c_str()));
  tarnvale_free_string(
      tarnvale_control(h, "gcl_upsert", "{\"name\":\"pool\",\"limit\":1000000000}"));
  tarnvale_engine_free(h);
  return paths.emplace(key, std::move(path)).first->second;
}

// Copies the reply so the library's buffer can be freed before the caller parses it.
std::string call(uint64_t h, const char* op, const std::string& payload) {
  char* reply = tarnvale_control(h, op, payload.c_str());
  std::string text = reply;
  tarnvale_free_string(reply);
  return text;
}

// A substring test, not a JSON parse: any reply containing "ok":true counts as success.
bool ok(const std::string& reply) { return reply.find("\"ok\":true") != std::string::npos; }

// The value of the first "key":"..." in a reply.
std::string field(const std::string& reply, const std::string& key) {
  // For key lease_id and reply {"lease_id":"abc","ok":true} this yields abc; a missing key yields
  // an empty string, which callers count as failure.
  const std::string marker = "\"" + key + "\":\"";
  size_t at = reply.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return reply.substr(at, reply.find('"', at) - at);
}

// The bind reply is freed without being checked.
uint64_t bound_engine(const std::string& db) {
  uint64_t h = tarnvale_engine_new();
  tarnvale_free_string(tarnvale_control(h, "bind_db", ("{\"db_path\":\"" + db + "\"}").c_str()));
  return h;
}

// items_per_second is iterations minus failures; kIsRate divides the failure count by elapsed
// time, so failed is per second too.
void report(benchmark::State& state, int64_t failed) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) - failed);
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed),
                                                benchmark::Counter::kIsRate);
}

// ---- through the library ----

void BM_AcquireRelease(benchmark::State& state) {
  uint64_t h = bound_engine(shared_db("acquire", state.threads()));
  int64_t failed = 0;
  for (auto _ : state) {
    // Because of ||, the release is sent only when a lease id came back, and each iteration adds
    // at most one to failed.
    const std::string lease = field(call(h, "gcl_acquire", "{\"names\":\"pool\"}"), "lease_id");
    if (lease.empty() || !ok(call(h, "gcl_release", "{\"lease_ids\":\"" + lease + "\"}"))) {
      ++failed;
    }
  }
  report(state, failed);
  tarnvale_engine_free(h);
}

void BM_Trigger(benchmark::State& state) {
  uint64_t h = bound_engine(shared_db("trigger", state.threads()));
  const std::string payload = std::string("{\"deployment_id\":\"") + kDeployment + "\"}";
  int64_t failed = 0;
  for (auto _ : state) {
    if (!ok(call(h, "deployment_trigger_run", payload))) ++failed;
  }
  report(state, failed);
  tarnvale_engine_free(h);
}

// ---- raw SQLite: the same statements, prepared per use ----

constexpr char kGclSchemaSql[] =
    "CREATE TABLE IF NOT EXISTS concurrency_limits (id TEXT PRIMARY KEY NOT NULL, name TEXT "
    "NOT NULL UNIQUE, limit_slots INTEGER NOT NULL, active_slots INTEGER NOT NULL DEFAULT 0, "
    "slot_decay_per_second REAL, active INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS concurrency_leases (id TEXT PRIMARY KEY NOT NULL, limit_id "
    "TEXT NOT NULL, occupy INTEGER NOT NULL, holder_type TEXT, holder_id TEXT, acquired_at "
    "TEXT NOT NULL, expires_at TEXT NOT NULL, mode TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_concurrency_limits_name ON concurrency_limits(name);"
    "CREATE INDEX IF NOT EXISTS idx_concurrency_leases_expires ON concurrency_leases(expires_at);"
    "CREATE INDEX IF NOT EXISTS idx_concurrency_leases_limit ON concurrency_leases(limit_id);"
    "CREATE INDEX IF NOT EXISTS idx_concurrency_leases_holder ON concurrency_leases(holder_id);";

// One connection with a sticky ok flag: any failing exec or run clears it, and finish reads and
// resets it, so the flag covers a whole transaction.
struct Raw {
  sqlite3* db = nullptr;
  bool ok = true;  // no statement of the current call failed

  explicit Raw(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, 0x8046, nullptr);
    sqlite3_extended_result_codes(db, 1);
    // A connection that meets a held lock retries for up to 5000 ms before the call fails with a
    // busy code, which then counts as a failed iteration.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL;", nullptr, nullptr,
                 nullptr);
  }
  ~Raw() { sqlite3_close(db); }

  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ok = false;
  }

  // Runs one statement with text parameters (an int64 where `ints` says so)
  // and answers the first column of its rows as text.
  std::vector<std::string> run(const char* sql, const std::vector<std::string>& texts,
                               const std::map<int, int64_t>& ints = {}) {
    std::vector<std::string> first_column;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, 0, &st, nullptr) != SQLITE_OK) {
      ok = false;
      return first_column;
    }
    // Texts take the free indices in order, skipping those in ints: texts {a,b,c} with ints
    // {{3,1}} bind a to 1, b to 2 and c to 4, with 1 at index 3.
    int i = 1;
    for (const auto& t : texts) {
      while (ints.contains(i)) ++i;
      sqlite3_bind_text(st, i++, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
    for (const auto& [idx, v] : ints) sqlite3_bind_int64(st, idx, v);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      first_column.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    // Any end other than SQLITE_DONE, such as a busy error from step, marks the call failed.
    if (rc != SQLITE_DONE) ok = false;
    sqlite3_finalize(st);
    return first_column;
  }

  // Commits when every statement succeeded, else rolls back.
  bool finish() {
    if (ok) exec("COMMIT");
    // sqlite3_get_autocommit is zero while a transaction is open, so ROLLBACK is sent only then,
    // including after a COMMIT that failed and left it open.
    if (!ok && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    bool done = ok;
    ok = true;
    return done;
  }
};

void BM_AcquireRelease_RawSqlite(benchmark::State& state) {
  // Each thread opens its own connection to the shared file.
  Raw raw(shared_db("raw-acquire", state.threads()));
  int64_t failed = 0;
  for (auto _ : state) {
    // Clock readings and the lease id come before BEGIN IMMEDIATE, outside the write lock; expires
    // is now plus 300 seconds.
    const std::string now = tarnvale::now_rfc3339();
    const std::string expires =
        tarnvale::format_timestamp(*tarnvale::add_seconds(tarnvale::utc_now(), 300));
    const std::string lease = tarnvale::uuid_to_string(tarnvale::new_uuid_v4());
    // IF NOT EXISTS makes this a no-op on existing tables, yet it still runs and is timed each
    // iteration.
    raw.exec(kGclSchemaSql);
    raw.exec("BEGIN IMMEDIATE");
    raw.run("SELECT id, limit_id, occupy FROM concurrency_leases WHERE expires_at <= ?1", {now});
    auto limit = raw.run("SELECT id, name, limit_slots, active_slots, slot_decay_per_second, "
                         "active FROM concurrency_limits WHERE name = ?1",
                         {"pool"});
    const std::string limit_id = limit.empty() ? "" : limit[0];
    // Texts bind to 1, 2, 4, 5 and 6; occupy at index 3 is bound to 1.
    raw.run("INSERT INTO concurrency_leases(id, limit_id, occupy, holder_type, holder_id, "
            "acquired_at, expires_at, mode) VALUES(?1, ?2, ?3, NULL, NULL, ?4, ?5, ?6)",
            {lease, limit_id, now, expires, "concurrency"}, {{3, 1}});
    raw.run("UPDATE concurrency_limits SET active_slots = active_slots + ?1, updated_at = ?2 "
            "WHERE id = ?3",
            {now, limit_id}, {{1, 1}});
    // A failed acquire skips the release, so the iteration counts once.
    if (!raw.finish()) {
      ++failed;
      continue;
    }

    raw.exec(kGclSchemaSql);
    raw.exec("BEGIN IMMEDIATE");
    raw.run("SELECT limit_id, occupy FROM concurrency_leases WHERE id = ?1", {lease});
    raw.run("DELETE FROM concurrency_leases WHERE id = ?1", {lease});
    // The CASE floors active_slots at zero: with ?1 = 1, a count of 3 becomes 2 and 0 stays 0. The
    // release reuses now from the acquire.
    raw.run("UPDATE concurrency_limits SET active_slots = CASE WHEN active_slots > ?1 THEN "
            "active_slots - ?1 ELSE 0 END, updated_at = ?2 WHERE id = ?3",
            {now, limit_id}, {{1, 1}});
    if (!raw.finish()) ++failed;
  }
  report(state, failed);
}

void BM_Trigger_RawSqlite(benchmark::State& state) {
  Raw raw(shared_db("raw-trigger", state.threads()));
  int64_t failed = 0;
  for (auto _ : state) {
    raw.exec("BEGIN IMMEDIATE");
    raw.run("SELECT id, default_parameters, paused, concurrency_limit, collision_strategy "
            "FROM deployments WHERE id = ?1 LIMIT 1",
            {kDeployment});
    const std::string id = tarnvale::uuid_to_string(tarnvale::new_uuid_v4());
    const std::string now = tarnvale::now_rfc3339();
    // resolved_parameters repeats the default_parameters seeded by shared_db; created_at and
    // updated_at share one clock reading.
    raw.run("INSERT INTO deployment_runs (id,deployment_id,status,requested_parameters,"
            "resolved_parameters,idempotency_key,worker_name,lease_until,flow_run_id,error,"
            "parent_flow_run_id,parent_task_run_id,parent_deployment_run_id,created_at,"
            "updated_at,started_at,finished_at) VALUES (?1,?2,?3,?4,?5,NULL,NULL,NULL,NULL,"
            "NULL,NULL,NULL,NULL,?6,?7,NULL,NULL)",
            {id, kDeployment, "SCHEDULED", "{}", "{\"p\":1}", now, now});
    raw.run("SELECT id,deployment_id,status,requested_parameters,resolved_parameters,"
            "idempotency_key,worker_name,lease_until,flow_run_id,error,parent_flow_run_id,"
            "parent_task_run_id,parent_deployment_run_id,created_at,updated_at,started_at,"
            "finished_at FROM deployment_runs WHERE id = ?1",
            {id});
    if (!raw.finish()) ++failed;
  }
  report(state, failed);
}

// One engine (or raw connection) per thread on one shared file.
BENCHMARK(BM_AcquireRelease)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AcquireRelease_RawSqlite)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// UseRealTime reports wall time, which includes time threads spend waiting for the write lock;
// Threads(1) and Threads(8) give two runs.
BENCHMARK(BM_Trigger)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Trigger_RawSqlite)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
