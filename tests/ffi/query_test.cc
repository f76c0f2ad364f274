// tarnvale_query through the C exports: its envelope and a persisted run
// read back.
#include <gtest/gtest.h>

#include <string>

#include "ffi/ffi_support.h"
#include "support/fixture.h"

using tarnvale_test::Engine;
using tarnvale_test::query;
using tarnvale_test::TempDir;

namespace {

const std::string F = "6f1c2b1e-8c3b-4a8e-9d55-0b5a1f6f1c01";

std::string q(const char* path, const char* kind, const char* params) {
  return tarnvale_test::take(tarnvale_query(path, kind, params));
}

TEST(Query, Envelope) {
  TempDir dir;
  std::string db = dir.file("runs.db");
  ASSERT_TRUE(tarnvale_test::create_host_schema(db));
  EXPECT_EQ(q(nullptr, "logs", "{}"), R"({"error":"received null pointer"})");
  EXPECT_EQ(q(db.c_str(), nullptr, "{}"), R"({"error":"received null pointer"})");
  EXPECT_EQ(q(db.c_str(), "logs", nullptr), R"({"error":"received null pointer"})");
  EXPECT_EQ(q(db.c_str(), "lo\xC3", "{}"),
            R"({"error":"incomplete utf-8 byte sequence from index 2"})");
  EXPECT_EQ(query(db, "Logs", "{}"), R"({"error":"unknown query kind: Logs"})");
  EXPECT_EQ(query(db, "logs", "{}"), R"({"error":"flow_run_id required"})");
  EXPECT_EQ(query(db, "logs", R"({"flow_run_id":"a\"b"})"), R"({"items":[],"next_cursor":null})");
  EXPECT_EQ(query(db, "flow_run_detail", R"({"flow_run_id":")" + F + "\"}"), "null");
}

TEST(Query, PersistedRunReadBack) {
  TempDir dir;
  std::string db = dir.file("runs.db");
  ASSERT_TRUE(tarnvale_test::create_host_schema(db));
  Engine e;
  ASSERT_EQ(e("bind_db", R"({"db_path":")" + db + "\"}"), R"({"backend":"sqlite","ok":true})");
  ASSERT_EQ(e("create_flow_run_persist",
              R"({"id":")" + F + R"(","name":"etl","state":"PENDING","version":0})"),
            R"({"ok":true})");
  ASSERT_EQ(e("set_flow_state_persist",
              R"({"run_id":")" + F + R"(","to_state":"RUNNING","transition_token":)"
              R"("00000000-0000-4000-8000-000000000001","transition_kind":"start"})"),
            R"({"current_state":"RUNNING","ok":true,"status":"applied","version":1})");
  std::string logs = query(db, "logs", R"({"flow_run_id":")" + F + "\"}");
  EXPECT_NE(logs.find(R"("message":"Flow state transition PENDING -> RUNNING")"),
            std::string::npos)
      << logs;
  std::string detail = query(db, "flow_run_detail", R"({"flow_run_id":")" + F + "\"}");
  EXPECT_NE(detail.find(R"("name":"etl")"), std::string::npos) << detail;
  EXPECT_NE(detail.find(R"("state":"RUNNING","updated_at":)"), std::string::npos) << detail;
  std::string events = query(db, "events", R"({"flow_run_id":")" + F + "\"}");
  EXPECT_NE(events.find(R"("kind":"start")"), std::string::npos) << events;
}

}  // namespace
