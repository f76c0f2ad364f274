// Engines bound to the PostgreSQL test server while it restarts or stays
// down: later operations connect again with the bound URL, without a new
// bind_db, and a server that is down answers its error at once. These
// tests stop the shared server, so they never run beside other tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ffi/ffi_support.h"
#include "support/fixture.h"
#include "support/pg_schema.h"

using tarnvale_test::dispatch_error;
using tarnvale_test::Engine;
using tarnvale_test::PgSchema;
using tarnvale_test::field;
using tarnvale_test::OK;
using tarnvale_test::deployment_error;

namespace {

// Runs scripts/pg_test_server.sh with one command on the server that
// TARNVALE_PG_STATE (or the script's default) records.
bool server(const std::string& command) {
  std::string line = std::string("'") + TARNVALE_PG_SERVER_SCRIPT + "' " + command + " >&2";
  return std::system(line.c_str()) == 0;
}

// The password of "postgres://user:password@host...".
std::string password_of(const std::string& url) {
  size_t colon = url.find(':', url.find("://") + 3);
  return url.substr(colon + 1, url.find('@') - colon - 1);
}

class PgRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarnvale_test::require_pg("scram")) return;
    db_.emplace("scram");
    ASSERT_TRUE(db_->ok());
    password_ = password_of(tarnvale_test::pg_test_url("scram"));
    ASSERT_FALSE(password_.empty());
    for (Engine* e : {&claimer, &marker}) {
      std::string app = "tv_" + db_->name() + (e == &claimer ? "_c" : "_m");
      ASSERT_EQ((*e)("bind_db", R"({"database_url":")" + db_->url(app) + "\"}"),
                R"({"backend":"postgres","ok":true})");
    }
    ASSERT_TRUE(db_->add_deployment_d1());
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(db_->add_run("r" + std::to_string(i), "SCHEDULED", "NULL,NULL",
                               "2024-01-01T00:00:0" + std::to_string(i) + "+00:00"));
    }
  }

  void TearDown() override {
    // Whatever failed, the next tests find the server up.
    if (halted_) {
      EXPECT_TRUE(server("resume"));
      if (db_) db_->db().reset();
    }
  }

  std::string claim() { return claimer("deployment_claim_next", R"({"worker_name":"w"})"); }
  std::string mark_started(const std::string& id) {
    return marker("deployment_mark_run_started", R"({"deployment_run_id":")" + id + "\"}");
  }

  // "id:status" of every run, in id order.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    for (const auto& row :
         db_->query("SELECT id || ':' || status FROM deployment_runs ORDER BY id")) {
      out.push_back(row[0].value_or("NULL"));
    }
    return out;
  }

  std::optional<PgSchema> db_;
  std::string password_;
  bool halted_ = false;
  Engine claimer;
  Engine marker;
};

TEST_F(PgRestart, RestartedServerIsReconnectedWithoutBindDb) {
  ASSERT_EQ(field(claim(), "id"), "r1");
  ASSERT_TRUE(server("restart"));
  ASSERT_TRUE(db_->db().reset());

  std::string reply = claim();
  EXPECT_EQ(field(reply, "id"), "r2") << reply;
  EXPECT_EQ(mark_started("r1"), OK);
  EXPECT_EQ(runs(), (std::vector<std::string>{"r1:RUNNING", "r2:CLAIMED", "r3:SCHEDULED"}));
}

TEST_F(PgRestart, ServerThatStaysDownAnswersAtOnceAndIsUsedAgainWhenBack) {
  ASSERT_EQ(field(claim(), "id"), "r1");
  ASSERT_TRUE(server("halt"));
  halted_ = true;

  // Each operation tries one connect, which the closed port refuses.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto start = std::chrono::steady_clock::now();
    std::string claimed = claim();
    std::string started = mark_started("r1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    std::string message = deployment_error(claimed);
    EXPECT_NE(message.find("connection to server at"), std::string::npos) << message;
    EXPECT_NE(message.find("Connection refused"), std::string::npos) << message;
    EXPECT_EQ(started, dispatch_error(message));
    EXPECT_EQ(claimed.find(password_), std::string::npos);
  }

  ASSERT_TRUE(server("resume"));
  halted_ = false;
  ASSERT_TRUE(db_->db().reset());
  std::string reply = claim();
  EXPECT_EQ(field(reply, "id"), "r2") << reply;
  EXPECT_EQ(mark_started("r2"), OK);
  EXPECT_EQ(runs(), (std::vector<std::string>{"r1:CLAIMED", "r2:RUNNING", "r3:SCHEDULED"}));
}

}  // namespace
