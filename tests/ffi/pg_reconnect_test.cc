// An engine bound to PostgreSQL whose connection is lost: the backend is
// terminated while idle, right after the signal, in the middle of a claim's
// transaction and during its COMMIT. Later operations connect again with
// the bound URL, without a new bind_db, and nothing is claimed twice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "ffi/ffi_support.h"
#include "support/fixture.h"
#include "support/pg_schema.h"
#include "support/tcp_forwarder.h"

using tarnvale_test::Engine;
using tarnvale_test::PgSchema;
using tarnvale_test::field;
using tarnvale_test::OK;
using tarnvale_test::deployment_error;

namespace {

class PgReconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarnvale_test::require_pg("scram")) return;
    db_.emplace("scram");
    ASSERT_TRUE(db_->ok());
    app_ = "tv_" + db_->name();
    ASSERT_EQ(e("bind_db", R"({"database_url":")" + db_->url(app_) + "\"}"),
              R"({"backend":"postgres","ok":true})");
    ASSERT_TRUE(db_->add_deployment_d1());
    // Claimed in this order.
    for (int i = 1; i <= 4; ++i) {
      add_run("r" + std::to_string(i), "SCHEDULED", "NULL,NULL",
              "2024-01-01T00:00:0" + std::to_string(i) + "+00:00");
    }
  }

  void add_run(const std::string& id, const std::string& status,
               const std::string& worker_and_lease = "NULL,NULL",
               const std::string& created = "2024-01-01T00:00:00+00:00") {
    ASSERT_TRUE(db_->add_run(id, status, worker_and_lease, created));
  }

  std::string claim(const std::string& worker = "w") {
    return e("deployment_claim_next", R"({"worker_name":")" + worker + "\"}");
  }

  int pid() { return db_->backend_pid(app_); }

  // "id:status:worker" of every run, in id order.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    for (const auto& row : db_->query(
             "SELECT id || ':' || status || ':' || COALESCE(worker_name, '-') "
             "FROM deployment_runs ORDER BY id")) {
      out.push_back(row[0].value_or("NULL"));
    }
    return out;
  }

  std::optional<PgSchema> db_;
  std::string app_;
  Engine e;
};

TEST_F(PgReconnect, EachOperationAfterALostBackendWorksWithoutBindDb) {
  struct Case {
    const char* op;
    std::string payload;
    std::string want;  // empty: a claim of r1
  };
  const Case cases[] = {
      {"deployment_claim_next", R"({"worker_name":"w"})", ""},
      {"deployment_attach_flow_run", R"({"deployment_run_id":"r1","flow_run_id":"f1"})", OK},
      {"deployment_mark_run_started", R"({"deployment_run_id":"r1"})", OK},
      {"deployment_mark_run_finished", R"({"deployment_run_id":"r1","status":"COMPLETED"})", OK},
      {"deployment_claim_next_wait", R"({"worker_name":"w"})", ""},
  };
  std::set<int> backends;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    int before = pid();
    ASSERT_NE(before, 0);
    backends.insert(before);
    ASSERT_TRUE(db_->terminate_backend(before));
    std::string reply = e(c.op, c.payload);
    if (c.want.empty()) {
      EXPECT_EQ(field(reply, "status"), "CLAIMED") << reply;
    } else {
      EXPECT_EQ(reply, c.want);
    }
  }
  backends.insert(pid());
  EXPECT_EQ(backends.size(), std::size(cases) + 1);
  EXPECT_EQ(runs(), (std::vector<std::string>{"r1:COMPLETED:w", "r2:CLAIMED:w",
                                              "r3:SCHEDULED:-", "r4:SCHEDULED:-"}));
  EXPECT_EQ(db_->value("SELECT flow_run_id FROM deployment_runs WHERE id = 'r1'"), "f1");
}

// Sent right after the signal, a claim may still meet the dying backend
// after its BEGIN went through; then it answers the error and the next one
// works.
TEST_F(PgReconnect, ClaimRightAfterTheSignalWorksAtTheLatestOnTheSecondTry) {
  std::vector<std::string> claimed;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(db_->value("SELECT pg_terminate_backend(" + std::to_string(pid()) + ")"), "t");
    std::string reply = claim();
    if (!deployment_error(reply).empty()) reply = claim();
    std::string id = field(reply, "id");
    ASSERT_FALSE(id.empty()) << reply;
    claimed.push_back(id);
  }
  EXPECT_EQ(claimed, (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(runs(), (std::vector<std::string>{"r1:CLAIMED:w", "r2:CLAIMED:w",
                                              "r3:CLAIMED:w", "r4:SCHEDULED:-"}));
}

// A claim cut off after its heartbeat, while its reclaim waits for a row
// that another transaction holds: it answers the error and leaves nothing.
TEST_F(PgReconnect, ClaimCutMidTransactionAnswersItsErrorAndLeavesNothing) {
  add_run("r0-expired", "CLAIMED", "'gone','2000-01-01T00:00:00+00:00'",
          "2023-12-31T00:00:00+00:00");
  auto holder = db_->session();
  ASSERT_TRUE(holder->exec("BEGIN; SELECT id FROM deployment_runs WHERE id = "
                           "'r0-expired' FOR UPDATE"));
  int backend = pid();
  auto cut = std::async(std::launch::async, [&] { return claim(); });
  ASSERT_TRUE(db_->wait_for_lock(backend, "transactionid"));
  ASSERT_TRUE(db_->terminate_backend(backend));
  std::string reply = cut.get();
  EXPECT_TRUE(!deployment_error(reply).empty()) << reply;
  ASSERT_TRUE(holder->exec("ROLLBACK"));

  EXPECT_EQ(db_->value("SELECT count(*) FROM workers"), "0");
  EXPECT_EQ(field(claim(), "id"), "r0-expired");
  EXPECT_EQ(field(claim(), "id"), "r1");
  EXPECT_EQ(runs(), (std::vector<std::string>{"r0-expired:CLAIMED:w", "r1:CLAIMED:w",
                                              "r2:SCHEDULED:-", "r3:SCHEDULED:-",
                                              "r4:SCHEDULED:-"}));
}

// A COMMIT whose connection is lost has an unknown outcome: it is never
// sent again, the claim answers the error, and the run is claimed later by
// exactly one claim.
TEST_F(PgReconnect, ClaimCutDuringCommitIsNotRetried) {
  const std::string key = std::to_string(4200000 + ::getpid() % 100000);
  ASSERT_TRUE(db_->exec(
      "CREATE FUNCTION wait_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$ "
      "BEGIN PERFORM pg_advisory_xact_lock_shared(" + key + "); RETURN NULL; "
      "END $$; CREATE CONSTRAINT TRIGGER wait_at_commit AFTER UPDATE ON "
      "deployment_runs DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE "
      "FUNCTION wait_at_commit()"));
  auto holder = db_->session();
  ASSERT_TRUE(holder->exec("SELECT pg_advisory_lock(" + key + ")"));
  int backend = pid();
  auto cut = std::async(std::launch::async, [&] { return claim(); });
  ASSERT_TRUE(db_->wait_for_lock(backend, "advisory"));
  ASSERT_TRUE(db_->terminate_backend(backend));
  std::string reply = cut.get();
  EXPECT_TRUE(!deployment_error(reply).empty()) << reply;
  ASSERT_TRUE(holder->exec("SELECT pg_advisory_unlock(" + key + ")"));

  EXPECT_EQ(runs(), (std::vector<std::string>{"r1:SCHEDULED:-", "r2:SCHEDULED:-",
                                              "r3:SCHEDULED:-", "r4:SCHEDULED:-"}));
  EXPECT_EQ(db_->value("SELECT count(*) FROM workers"), "0");
  EXPECT_EQ(field(claim(), "id"), "r1");
  EXPECT_EQ(runs(), (std::vector<std::string>{"r1:CLAIMED:w", "r2:SCHEDULED:-",
                                              "r3:SCHEDULED:-", "r4:SCHEDULED:-"}));
}

// Behind a live endpoint the server stops answering (frozen, or dead behind
// a proxy): the operation that connects again gives up after the client's
// default deadline instead of holding the engine for ever, and once the
// server answers again the next one works.
TEST_F(PgReconnect, ReconnectToAServerThatNeverAnswersGivesUp) {
  using std::chrono::seconds;
  tarnvale_test::TcpForwarder fwd(tarnvale_test::url_port(db_->url(app_)));
  ASSERT_TRUE(fwd.ok());
  Engine f;
  ASSERT_EQ(f("bind_db", R"({"database_url":")" +
                             tarnvale_test::url_through(db_->url(app_ + "_f"), fwd.port()) +
                             "\"}"),
            R"({"backend":"postgres","ok":true})");
  ASSERT_EQ(field(f("deployment_claim_next", R"({"worker_name":"w"})"), "id"), "r1");

  fwd.freeze();
  auto started = std::chrono::steady_clock::now();
  auto op = std::async(std::launch::async, [&] {
    return f("deployment_claim_next", R"({"worker_name":"w"})");
  });
  if (op.wait_for(seconds(60)) != std::future_status::ready) {
    fwd.close_listener();  // resets the waiting connect
    op.wait();
    FAIL() << "the claim still waits after 60 s";
  }
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(op.get(),
            R"({"error":{"code":"deployment","message":"timeout expired"},"ok":false})");
  EXPECT_GE(took, seconds(9));
  EXPECT_LT(took, seconds(40));

  fwd.thaw();
  EXPECT_EQ(field(f("deployment_claim_next", R"({"worker_name":"w"})"), "id"), "r2");
  EXPECT_EQ(runs(), (std::vector<std::string>{"r1:CLAIMED:w", "r2:CLAIMED:w",
                                              "r3:SCHEDULED:-", "r4:SCHEDULED:-"}));
}

}  // namespace
