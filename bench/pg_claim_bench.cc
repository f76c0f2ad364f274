// Claims of deployment runs on the PostgreSQL test server, 1 and 8 workers
// each on a connection of its own: through the library's C exports, and
// beside it two raw libpq loops of the same seven statements, one sending
// each statement with a fresh parse and plan, one with the statements
// prepared once per connection. The server comes from
// TARNVALE_TEST_PG_URLS (the "scram" line, else the first); without it every
// benchmark is skipped. Each run works in a fresh schema seeded with exactly
// the runs it will claim, so every claim finds one. Beside the workers, a
// finisher marks claimed runs COMPLETED every few milliseconds, as workers
// would report them done: the queue stays in the steady state of real use
// instead of piling up claimed runs, which the reclaim and the read back
// would otherwise wade through and which would bury the cost of the
// statements themselves.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnvale.h"
#include "time/time.h"

namespace {

constexpr int kClaimsPerWorker = 1500;

const char* const kStatements[] = {
    // heartbeat
    "INSERT INTO workers(name,last_heartbeat,status,updated_at,work_pool_id) "
    "VALUES($1,$2,'ONLINE',$3,$4) ON CONFLICT(name) DO UPDATE SET "
    "last_heartbeat = EXCLUDED.last_heartbeat, status = EXCLUDED.status, "
    "updated_at = EXCLUDED.updated_at, work_pool_id = "
    "COALESCE(EXCLUDED.work_pool_id, workers.work_pool_id)",
    // reclaim
    "UPDATE deployment_runs SET status = 'SCHEDULED', worker_name = NULL, "
    "lease_until = NULL, updated_at = $1 WHERE status = 'CLAIMED' AND "
    "lease_until IS NOT NULL AND lease_until < $1",
    // candidate
    "SELECT dr.id FROM deployment_runs dr INNER JOIN deployments d ON d.id = "
    "dr.deployment_id INNER JOIN work_pools wp ON wp.id = "
    "COALESCE(d.work_pool_id, 'default-process-pool') AND wp.paused = 0 WHERE "
    "dr.status = 'SCHEDULED' AND COALESCE(d.work_pool_id, $2) = $1 AND ( "
    "d.concurrency_limit IS NULL OR ( SELECT COUNT(*) FROM deployment_runs x "
    "WHERE x.deployment_id = dr.deployment_id AND x.status IN "
    "('CLAIMED','RUNNING') ) < d.concurrency_limit ) ORDER BY dr.created_at "
    "ASC LIMIT 1 FOR UPDATE OF dr SKIP LOCKED",
    // claim
    "UPDATE deployment_runs SET status = 'CLAIMED', worker_name = $1, "
    "lease_until = $2, updated_at = $3 WHERE id = $4 AND status = 'SCHEDULED'",
    // read back
    "SELECT id,deployment_id,status,requested_parameters,resolved_parameters,"
    "idempotency_key,worker_name,lease_until,flow_run_id,error,"
    "parent_flow_run_id,parent_task_run_id,parent_deployment_run_id,"
    "created_at,updated_at,started_at,finished_at FROM deployment_runs "
    "WHERE id = $1 AND status = 'CLAIMED'",
};
enum { kHeartbeat, kReclaim, kCandidate, kClaim, kReadBack };
const char* const kNames[] = {"b_heartbeat", "b_reclaim", "b_candidate",
                              "b_claim", "b_read_back"};

std::string server_url() {
  const char* all = std::getenv("TARNVALE_TEST_PG_URLS");
  if (all == nullptr) return {};
  std::istringstream lines(all);
  std::string line, first;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (first.empty()) first = line.substr(eq + 1);
    if (line.compare(0, eq, "scram") == 0) return line.substr(eq + 1);
  }
  return first;
}

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

void drop_notice(void*, const char*) {}

Conn connect(const std::string& url) {
  Conn c(PQconnectdb(url.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) return nullptr;
  PQsetNoticeProcessor(c.get(), drop_notice, nullptr);
  return c;
}

bool exec_ok(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  ExecStatusType st = PQresultStatus(r);
  PQclear(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// What the threads of one benchmark run share: a schema of its own, reached
// through a URL whose options set the search path, and one connection or
// engine per worker, made before the clock starts.
struct Run {
  std::string error;
  std::string schema;
  std::string url;
  Conn admin;
  std::vector<Conn> conns;
  std::vector<uint64_t> engines;
  std::atomic<bool> stop{false};
  std::thread finisher;
};
Run* g_run = nullptr;

void finish_claimed_runs(Conn conn) {
  while (!g_run->stop.load()) {
    exec_ok(conn.get(),
            "UPDATE deployment_runs SET status = 'COMPLETED', lease_until = NULL "
            "WHERE status = 'CLAIMED'");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void setup_schema(const benchmark::State& state) {
  g_run = new Run;
  std::string base = server_url();
  if (base.empty()) {
    g_run->error = "TARNVALE_TEST_PG_URLS is not set";
    return;
  }
  static int counter = 0;
  g_run->schema = "bench_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  g_run->url = base + (base.find('?') == std::string::npos ? "?" : "&") +
               "options=-csearch_path%3D" + g_run->schema;
  g_run->admin = connect(base);
  PGconn* a = g_run->admin.get();
  // The State handed to a setup holds no iteration count.
  int64_t runs = static_cast<int64_t>(state.threads()) * kClaimsPerWorker;
  if (!a || !exec_ok(a, "CREATE SCHEMA " + g_run->schema) ||
      !exec_ok(a, "SET search_path TO " + g_run->schema) ||
      !exec_ok(a, read_file(TARNVALE_PG_SCHEMA_SQL)) ||
      !exec_ok(a, "INSERT INTO deployments(id,name,flow_name,default_parameters,paused,"
                  "schedule_enabled,created_at,updated_at) VALUES('d1','d1','flow','{}',0,0,"
                  "'2024-01-01T00:00:00+00:00','2024-01-01T00:00:00+00:00')") ||
      !exec_ok(a, "INSERT INTO deployment_runs(id,deployment_id,status,requested_parameters,"
                  "resolved_parameters,created_at,updated_at) SELECT 'r' || i, 'd1', "
                  "'SCHEDULED', '{\"a\":1}', '{\"a\":1}', to_char(i, 'FM0000000000'), "
                  "'2024-01-01T00:00:00+00:00' FROM generate_series(1, " +
                      std::to_string(runs) + ") AS i") ||
      !exec_ok(a, "ANALYZE")) {
    g_run->error = "cannot create the benchmark schema";
    return;
  }
  Conn finisher = connect(g_run->url);
  if (!finisher) {
    g_run->error = "connect failed";
    return;
  }
  g_run->finisher = std::thread(finish_claimed_runs, std::move(finisher));
}

void teardown(const benchmark::State&) {
  g_run->stop = true;
  if (g_run->finisher.joinable()) g_run->finisher.join();
  for (uint64_t h : g_run->engines) tarnvale_engine_free(h);
  g_run->conns.clear();
  if (g_run->admin) exec_ok(g_run->admin.get(), "DROP SCHEMA " + g_run->schema + " CASCADE");
  delete g_run;
  g_run = nullptr;
}

void setup_engines(const benchmark::State& state) {
  setup_schema(state);
  if (!g_run->error.empty()) return;
  for (int i = 0; i < state.threads(); ++i) {
    uint64_t h = tarnvale_engine_new();
    g_run->engines.push_back(h);
    char* reply = tarnvale_control(
        h, "bind_db", ("{\"database_url\":\"" + g_run->url + "\"}").c_str());
    bool ok = std::string(reply) == "{\"backend\":\"postgres\",\"ok\":true}";
    tarnvale_free_string(reply);
    if (!ok) g_run->error = "bind_db failed";
  }
}

void setup_conns(const benchmark::State& state, bool prepare) {
  setup_schema(state);
  if (!g_run->error.empty()) return;
  for (int i = 0; i < state.threads(); ++i) {
    Conn c = connect(g_run->url);
    if (!c) {
      g_run->error = "connect failed";
      return;
    }
    for (int s = 0; prepare && s <= kReadBack; ++s) {
      PGresult* r = PQprepare(c.get(), kNames[s], kStatements[s], 0, nullptr);
      if (PQresultStatus(r) != PGRES_COMMAND_OK) g_run->error = "prepare failed";
      PQclear(r);
    }
    g_run->conns.push_back(std::move(c));
  }
}

void setup_raw(const benchmark::State& state) { setup_conns(state, false); }
void setup_prepared(const benchmark::State& state) { setup_conns(state, true); }

void BM_PgClaim_Library(benchmark::State& state) {
  if (!g_run->error.empty()) {
    state.SkipWithError(g_run->error.c_str());
    return;
  }
  uint64_t h = g_run->engines[static_cast<size_t>(state.thread_index())];
  std::string payload = "{\"worker_name\":\"w" + std::to_string(state.thread_index()) + "\"}";
  bool failed = false;
  for (auto _ : state) {
    char* reply = tarnvale_control(h, "deployment_claim_next", payload.c_str());
    failed |= std::string_view(reply).substr(0, 18) != "{\"ok\":true,\"run\":{";
    tarnvale_free_string(reply);
  }
  if (failed) state.SkipWithError("a claim found no run");
  state.SetItemsProcessed(state.iterations());
}

// One claim as the library runs it: the same statements, parameters and
// clock readings, each result read as text.
bool raw_claim(PGconn* c, const std::string& worker, bool prepared) {
  auto run = [&](int s, std::vector<std::string> params, ExecStatusType want) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    if (s == kHeartbeat) values.push_back(nullptr);  // no pool
    int n = static_cast<int>(values.size());
    PGresult* r = prepared ? PQexecPrepared(c, kNames[s], n, values.data(), nullptr, nullptr, 0)
                           : PQexecParams(c, kStatements[s], n, nullptr, values.data(),
                                          nullptr, nullptr, 0);
    if (PQresultStatus(r) != want) {
      PQclear(r);
      return std::string();
    }
    std::string out = want == PGRES_COMMAND_OK ? "ok"
                      : PQntuples(r) == 1      ? PQgetvalue(r, 0, 0)
                                               : "";
    for (int col = 0; want == PGRES_TUPLES_OK && PQntuples(r) == 1 && col < PQnfields(r);
         ++col) {
      benchmark::DoNotOptimize(PQgetvalue(r, 0, col));
    }
    PQclear(r);
    return out;
  };
  if (!exec_ok(c, "BEGIN")) return false;
  std::string now = tarnvale::format_timestamp(tarnvale::utc_now());
  bool ok = !run(kHeartbeat, {worker, now, now}, PGRES_COMMAND_OK).empty() &&
            !run(kReclaim, {now}, PGRES_COMMAND_OK).empty();
  std::string lease =
      tarnvale::format_timestamp(*tarnvale::add_seconds(tarnvale::utc_now(), 30));
  std::string id = ok ? run(kCandidate, {"default-process-pool", "default-process-pool"},
                            PGRES_TUPLES_OK)
                      : "";
  ok = ok && !id.empty() &&
       !run(kClaim, {worker, lease, tarnvale::format_timestamp(tarnvale::utc_now()), id},
            PGRES_COMMAND_OK)
            .empty() &&
       run(kReadBack, {id}, PGRES_TUPLES_OK) == id;
  return exec_ok(c, ok ? "COMMIT" : "ROLLBACK") && ok;
}

void raw_loop(benchmark::State& state, bool prepared) {
  if (!g_run->error.empty()) {
    state.SkipWithError(g_run->error.c_str());
    return;
  }
  PGconn* c = g_run->conns[static_cast<size_t>(state.thread_index())].get();
  std::string worker = "w" + std::to_string(state.thread_index());
  bool failed = false;
  for (auto _ : state) failed |= !raw_claim(c, worker, prepared);
  if (failed) state.SkipWithError("a claim found no run");
  state.SetItemsProcessed(state.iterations());
}

void BM_PgClaim_RawUnprepared(benchmark::State& state) { raw_loop(state, false); }
void BM_PgClaim_RawPrepared(benchmark::State& state) { raw_loop(state, true); }

#define CLAIM_BENCH(fn, setup)                                                          \
  BENCHMARK(fn)->Setup(setup)->Teardown(teardown)->Iterations(kClaimsPerWorker)->Threads(1) \
      ->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond)

CLAIM_BENCH(BM_PgClaim_Library, setup_engines);
CLAIM_BENCH(BM_PgClaim_RawUnprepared, setup_raw);
CLAIM_BENCH(BM_PgClaim_RawPrepared, setup_prepared);

}  // namespace

BENCHMARK_MAIN();
