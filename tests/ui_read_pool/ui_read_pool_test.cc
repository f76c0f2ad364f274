// The per-thread read connection pool: one connection per thread and path
// text, no caching of failed opens, closing at thread end, and queries that
// arrive after the thread's pool was torn down.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "ui_read/ui_read.h"
#include "ui_read_pool/ui_read_pool.h"

namespace tarnvale {
namespace {

using tarnvale_test::create_host_schema;
using tarnvale_test::exec_sql;
using tarnvale_test::TempDir;

sqlite3* handle_for(const std::string& path) {
  auto conn = read_connection(path);
  if (!conn) {
    ADD_FAILURE() << conn.error();
    return nullptr;
  }
  EXPECT_TRUE(conn->pooled());
  return conn->get().handle();
}

// Open descriptors of this process on `path`.
int open_fds_on(const std::string& path) {
  int n = 0;
  std::error_code ec;
  auto target = std::filesystem::canonical(path, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec2;
    auto link = std::filesystem::read_symlink(entry.path(), ec2);
    if (!ec2 && link == target) ++n;
  }
  return n;
}

TEST(ReadPool, OneConnectionPerThreadAndPathText) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  ASSERT_TRUE(create_host_schema(db));
  sqlite3* first = handle_for(db);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(handle_for(db), first);
  // Another spelling of the same file is another key.
  const std::string other_spelling = dir.path() + "/./a.db";
  sqlite3* second = handle_for(other_spelling);
  EXPECT_NE(second, first);
  EXPECT_EQ(handle_for(other_spelling), second);

  sqlite3* in_thread_1 = nullptr;
  sqlite3* in_thread_2 = nullptr;
  std::thread t([&] {
    in_thread_1 = handle_for(db);
    in_thread_2 = handle_for(db);
  });
  t.join();
  EXPECT_NE(in_thread_1, nullptr);
  EXPECT_EQ(in_thread_1, in_thread_2);
  // Both connections exist at once (ours is still open), so they differ.
  EXPECT_NE(in_thread_1, first);
}

TEST(ReadPool, ConnectionsAreReadWriteWithoutJournalChange) {
  TempDir dir;
  const std::string db = dir.file("rw.db");
  ASSERT_TRUE(create_host_schema(db));
  sqlite3* h = handle_for(db);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(sqlite3_db_readonly(h, "main"), 0);
  // The pool leaves the file's journal mode alone.
  auto rows = tarnvale_test::query_strings(db, "PRAGMA journal_mode");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "delete");

  // A URI name with mode=ro gives a read-only connection.
  sqlite3* ro = handle_for("file:" + db + "?mode=ro");
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(sqlite3_db_readonly(ro, "main"), 1);
  EXPECT_EQ(run_ui_query("file:" + db + "?mode=ro", "flows", "").value_or("?"),
            R"({"items":[],"next_cursor":null})");
}

TEST(ReadPool, FailedOpenIsNotCached) {
  TempDir dir;
  const std::string db = dir.path() + "/later/x.db";
  for (int i = 0; i < 2; ++i) {
    auto r = run_ui_query(db, "flows", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unable to open database file: " + db);
  }
  std::filesystem::create_directory(dir.path() + "/later");
  ASSERT_TRUE(create_host_schema(db));
  EXPECT_EQ(run_ui_query(db, "flows", "").value_or("?"), R"({"items":[],"next_cursor":null})");
  sqlite3* h = handle_for(db);
  EXPECT_EQ(handle_for(db), h);
}

TEST(ReadPool, ConnectionsCloseWhenTheThreadEnds) {
  TempDir dir;
  const std::string db = dir.file("close.db");
  ASSERT_TRUE(create_host_schema(db));
  ASSERT_EQ(open_fds_on(db), 0);
  int during = -1;
  std::thread t([&] {
    ASSERT_TRUE(run_ui_query(db, "flows", ""));
    ASSERT_TRUE(run_ui_query(dir.path() + "/./close.db", "flows", ""));
    during = open_fds_on(db);
  });
  t.join();
  EXPECT_EQ(during, 2);
  EXPECT_EQ(open_fds_on(db), 0);
}

// A thread-local whose destructor queries. Constructed before the thread's
// first query, it is destroyed after the pool.
struct LateQuery {
  std::string db;
  std::string* answer = nullptr;
  bool* pooled = nullptr;
  ~LateQuery() {
    if (answer == nullptr) return;
    if (auto conn = read_connection(db)) *pooled = conn->pooled();
    auto r = run_ui_query(db, "flows", "");
    *answer = r ? *r : "ERR:" + r.error();
  }
};
thread_local LateQuery t_late;

TEST(ReadPool, QueryAfterThePoolWasTornDown) {
  TempDir dir;
  const std::string db = dir.file("late.db");
  ASSERT_TRUE(create_host_schema(db));
  ASSERT_TRUE(exec_sql(db, "INSERT INTO flow_runs(id,name,state,version,created_at,updated_at,depth) "
                           "VALUES('f','etl','RUNNING',1,'c','u',0)"));
  const std::string expected = R"({"items":[{"name":"etl","run_count":1,"updated_at":"u"}],"next_cursor":null})";

  for (bool used_before : {true, false}) {
    std::string answer = "unset";
    bool pooled = true;
    std::thread t([&] {
      t_late.db = db;
      t_late.answer = &answer;
      t_late.pooled = &pooled;
      if (used_before) {
        ASSERT_TRUE(run_ui_query(db, "flows", ""));
      }
    });
    t.join();
    EXPECT_EQ(answer, expected) << used_before;
    // A pool that had been used is gone by then: the late query ran on a
    // connection of its own. A thread that never queried builds its pool
    // late and tears it down after.
    EXPECT_EQ(pooled, !used_before) << used_before;
    EXPECT_EQ(open_fds_on(db), 0);
  }
}

std::string g_exit_db;
void query_at_exit() {
  auto r = run_ui_query(g_exit_db, "flows", "");
  std::fprintf(stderr, "late:%s\n", r ? r->c_str() : r.error().c_str());
  std::fflush(stderr);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(g_exit_db).parent_path(), ec);
  _exit(r ? 0 : 3);
}

TEST(ReadPoolDeathTest, QueryAfterExitBegan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  g_exit_db = dir.file("exit.db");
  ASSERT_TRUE(create_host_schema(g_exit_db));
  EXPECT_EXIT(
      {
        ASSERT_TRUE(run_ui_query(g_exit_db, "flows", ""));
        std::atexit(query_at_exit);
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "late:\\{\"items\":\\[\\],\"next_cursor\":null\\}");
}

}  // namespace
}  // namespace tarnvale
