#include "support/pg_schema.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tarnvale_test {

namespace {

void drop_notice(void*, const char*) {}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Polls `check` every 20 ms for up to 10 seconds.
template <class F>
bool eventually(F&& check) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string pg_schema_sql() {
  std::string path = TARNVALE_SCHEMA_SQL;
  path = path.substr(0, path.rfind('/') + 1) + "pg_schema.sql";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string random_schema_name() {
  std::random_device rd;
  std::ostringstream name;
  name << "t_" << getpid() << "_" << std::hex << rd() << rd();
  return name.str();
}

// ---- PgSession ----------------------------------------------------------------

PgSession::PgSession(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
  if (!ok()) {
    ADD_FAILURE() << "cannot connect to the test server";
    return;
  }
  PQsetNoticeProcessor(conn_, drop_notice, nullptr);
}

PgSession::~PgSession() { PQfinish(conn_); }

bool PgSession::ok() const { return PQstatus(conn_) == CONNECTION_OK; }

bool PgSession::reset() {
  PQreset(conn_);
  return ok();
}

::testing::AssertionResult PgSession::exec(std::string_view sql) {
  ResultPtr res(PQexec(conn_, std::string(sql).c_str()));
  ExecStatusType st = PQresultStatus(res.get());
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << PQresultErrorMessage(res.get()) << " (running: " << sql << ")";
}

std::vector<Row> PgSession::query(std::string_view sql) {
  ResultPtr res(PQexec(conn_, std::string(sql).c_str()));
  std::vector<Row> rows;
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << PQresultErrorMessage(res.get()) << " (running: " << sql
                  << ")";
    return rows;
  }
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    Row row;
    for (int c = 0; c < PQnfields(res.get()); ++c) {
      if (PQgetisnull(res.get(), r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(PQgetvalue(res.get(), r, c));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string PgSession::value(std::string_view sql) {
  std::vector<Row> rows = query(sql);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return "";
  return *rows[0][0];
}

// ---- PgSchema -----------------------------------------------------------------

PgSchema::PgSchema(std::string_view role)
    : base_url_(pg_test_url(role)), name_(random_schema_name()) {
  // The search path may name the schema before it exists.
  db_ = session();
  std::string sql = pg_schema_sql();
  if (sql.empty()) {
    ADD_FAILURE() << "pg_schema.sql is empty or missing";
    return;
  }
  ok_ = db_->ok() && exec("CREATE SCHEMA " + name_) && exec(sql);
}

PgSchema::~PgSchema() {
  if (db_->ok()) (void)exec("ROLLBACK; DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
}

std::string PgSchema::url(std::string_view application_name) const {
  std::string sep = base_url_.find('?') == std::string::npos ? "?" : "&";
  return base_url_ + sep + "options=-csearch_path%3D" + name_ +
         "&application_name=" + std::string(application_name);
}

std::unique_ptr<PgSession> PgSchema::session() const {
  return std::make_unique<PgSession>(url("tarnvale_test"));
}

::testing::AssertionResult PgSchema::add_deployment_d1() {
  return exec(
      "INSERT INTO deployments(id,name,flow_name,default_parameters,paused,"
      "schedule_enabled,created_at,updated_at) VALUES('d1','d1','flow','{}',"
      "0,0,'2024-01-01T00:00:00+00:00','2024-01-01T00:00:00+00:00')");
}

::testing::AssertionResult PgSchema::add_run(const std::string& id, const std::string& status,
                                             const std::string& worker_and_lease,
                                             const std::string& created) {
  return exec(
      "INSERT INTO deployment_runs(id,deployment_id,status,"
      "requested_parameters,resolved_parameters,worker_name,lease_until,"
      "created_at,updated_at) VALUES('" + id + "','d1','" + status +
      "','{}','{}'," + worker_and_lease + ",'" + created + "','" + created + "')");
}

int PgSchema::backend_pid(std::string_view application_name) {
  std::vector<Row> rows =
      query("SELECT pid FROM pg_stat_activity WHERE application_name = '" +
            std::string(application_name) + "'");
  if (rows.size() != 1 || !rows[0][0]) return 0;
  return std::atoi(rows[0][0]->c_str());
}

::testing::AssertionResult PgSchema::terminate_backend(int pid) {
  std::string p = std::to_string(pid);
  if (value("SELECT pg_terminate_backend(" + p + ")") != "t") {
    return ::testing::AssertionFailure() << "cannot terminate backend " << p;
  }
  if (!eventually([&] {
        return value("SELECT count(*) FROM pg_stat_activity WHERE pid = " +
                     p) == "0";
      })) {
    return ::testing::AssertionFailure() << "backend " << p << " lingers";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult PgSchema::wait_for_lock(int pid,
                                                   std::string_view wait_event) {
  std::string sql =
      "SELECT wait_event_type || '/' || wait_event FROM pg_stat_activity "
      "WHERE pid = " + std::to_string(pid);
  std::string want = "Lock/" + std::string(wait_event);
  std::string seen;
  if (!eventually([&] { return (seen = value(sql)) == want; })) {
    return ::testing::AssertionFailure()
           << "backend " << pid << " waits on '" << seen << "', not " << want;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tarnvale_test
