// A schema of its own on the PostgreSQL test server holding the deployment
// tables of pg_schema.sql, for tests that drive the library through a URL.
// Talks to the server through libpq directly, never through the library.
#ifndef TARNVALE_TESTS_SUPPORT_PG_SCHEMA_H_
#define TARNVALE_TESTS_SUPPORT_PG_SCHEMA_H_

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/fixture.h"

typedef struct pg_conn PGconn;

namespace tarnvale_test {

// The text of tests/support/pg_schema.sql ("" when it cannot be read).
std::string pg_schema_sql();
// A schema name no other test process uses.
std::string random_schema_name();

// A connection of the test's own. Failures of its calls are recorded as
// test failures.
class PgSession {
 public:
  explicit PgSession(const std::string& url);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  bool ok() const;
  // Connects again with the same URL, e.g. after a server restart.
  bool reset();

  // Runs one or more statements.
  ::testing::AssertionResult exec(std::string_view sql);
  // Every row of one query, values as the server's text (NULL as nullopt).
  std::vector<Row> query(std::string_view sql);
  // The first value of the first row, or "" when there is none.
  std::string value(std::string_view sql);

 private:
  PGconn* conn_ = nullptr;
};

class PgSchema {
 public:
  // Connects as `role` (see pg_test_url) and creates a fresh schema with
  // the tables; a failure is recorded and leaves ok() false. Call only
  // after require_pg(role) said yes.
  explicit PgSchema(std::string_view role = "scram");
  // Drops the schema with everything in it.
  ~PgSchema();
  PgSchema(const PgSchema&) = delete;
  PgSchema& operator=(const PgSchema&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // The role's URL with this schema as search path and `application_name`
  // set: every connection made from it, a reconnect included, works in this
  // schema and shows under that name in pg_stat_activity.
  std::string url(std::string_view application_name) const;

  // The fixture's own session in the schema; session() opens another one.
  PgSession& db() { return *db_; }
  std::unique_ptr<PgSession> session() const;
  ::testing::AssertionResult exec(std::string_view sql) { return db_->exec(sql); }
  std::vector<Row> query(std::string_view sql) { return db_->query(sql); }
  std::string value(std::string_view sql) { return db_->value(sql); }

  // Plants deployment "d1" (unpaused, schedule off) and runs of it; runs
  // are claimed oldest `created` first.
  ::testing::AssertionResult add_deployment_d1();
  ::testing::AssertionResult add_run(const std::string& id, const std::string& status,
                                     const std::string& worker_and_lease,
                                     const std::string& created);

  // The pid of the one backend connected under `application_name`, or 0.
  int backend_pid(std::string_view application_name);
  // Terminates that backend (a role may end its own) and waits up to 10
  // seconds until the server has let it go.
  ::testing::AssertionResult terminate_backend(int pid);
  // Waits up to 10 seconds until that backend waits for a lock of the given
  // kind (pg_stat_activity.wait_event: "transactionid", "advisory", ...).
  ::testing::AssertionResult wait_for_lock(int pid, std::string_view wait_event);

 private:
  std::string base_url_;
  std::string name_;
  std::unique_ptr<PgSession> db_;
  bool ok_ = false;
};

}  // namespace tarnvale_test

#endif  // TARNVALE_TESTS_SUPPORT_PG_SCHEMA_H_
