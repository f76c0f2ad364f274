// A fresh database file of the host's schema and one open connection, for
// the deployment module tests.
#ifndef TARNVALE_TESTS_DEPLOYMENT_OPS_DB_FIXTURE_H_
#define TARNVALE_TESTS_DEPLOYMENT_OPS_DB_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sqlite/sqlite.h"
#include "support/fixture.h"

namespace tarnvale {

class DeploymentDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.file("deployments.db");
    ASSERT_TRUE(tarnvale_test::create_host_schema(db_));
    auto conn = sqlite::Connection::open(db_);
    ASSERT_TRUE(conn) << conn.error();
    conn_ = std::move(*conn);
  }

  void sql(std::string_view text) {
    auto st = conn_.exec(text);
    ASSERT_TRUE(st) << st.error() << " in " << text;
  }

  tarnvale_test::TempDir dir_;
  std::string db_;
  sqlite::Connection conn_;
};

}  // namespace tarnvale

#endif  // TARNVALE_TESTS_DEPLOYMENT_OPS_DB_FIXTURE_H_
