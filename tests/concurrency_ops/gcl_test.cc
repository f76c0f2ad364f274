// The "gcl_" operations through dispatch_gcl_op on a real SQLite file:
// routing checks, limit definitions, acquisition, renewal, release and
// reclaim, with exact reply texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "concurrency_ops/mod.h"
#include "ffi/context.h"
#include "ffi/dispatchers.h"
#include "json/json.h"
#include "sqlite/sqlite.h"
#include "support/fixture.h"
#include "time/time.h"

namespace tarnvale {
namespace {

using tarnvale_test::exec_sql;
using tarnvale_test::query_strings;

// The time most payloads and add_lease use. Replies and rows show it in this UTC "+00:00" form.
constexpr std::string_view kNow = "2024-01-01T00:00:00+00:00";

class GclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.file("gcl.db");
    auto conn = sqlite::Connection::open(db_);
    ASSERT_TRUE(conn) << conn.error();
    // The helpers query_strings and exec_sql take the file path, so they reach this same file
    // while ctx_ keeps its connection open.
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode=WAL;"));
    ctx_.sqlite_conn = std::move(*conn);
  }

  // The reply text, or "ERR:" and the error text.
  std::string call(std::string_view op, std::string_view payload_text) {
    // "BAD PAYLOAD" marks malformed test input, so it cannot be mistaken for an "ERR:" text from
    // the dispatcher.
    return call_on(ctx_, op, payload_text);
  }
  static std::string call_on(EngineContext& ctx, std::string_view op,
                             std::string_view payload_text) {
    auto payload = json::parse(payload_text);
    if (!payload) return "BAD PAYLOAD: " + payload.error();
    auto result = dispatch_gcl_op(ctx, op, *payload);
    if (!result) return "ERR:" + result.error();
    return json::write(*result);
  }
  // When the reply is an error text, it fails the expectation and returns a default Value, so the
  // caller's later checks fail instead of the test stopping here.
  json::Value call_value(std::string_view op, std::string_view payload_text) {
    std::string text = call(op, payload_text);
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
  }

  // The first column of the first row, "NULL" for null, "" for no row.
  std::string scalar(std::string_view sql) {
    // Each cell is an optional string, where nullopt stands for SQL NULL.
    auto rows = query_strings(db_, sql);
    if (rows.empty() || rows[0].empty()) return "";
    return rows[0][0].value_or("NULL");
  }
  // The column argument may be any expression, such as count(*), which the delete tests use.
  std::string limit_field(std::string_view name, std::string_view column) {
    return scalar("SELECT " + std::string(column) +
                  " FROM concurrency_limits WHERE name = '" + std::string(name) + "'");
  }
  std::string lease_count() { return scalar("SELECT count(*) FROM concurrency_leases"); }

  // Any reply that does not begin with {"limit": (an error reply, for example) fails the test.
  void upsert(std::string_view payload_text) {
    std::string reply = call("gcl_upsert", payload_text);
    ASSERT_EQ(reply.rfind("{\"limit\":", 0), 0u) << reply;
  }
  // Adds a lease row directly.
  void add_lease(std::string_view id, std::string_view limit_name, int64_t occupy,
                 std::string_view expires_at, std::string_view holder = "") {
    // An empty holder stores SQL NULL rather than an empty string.
    std::string holder_sql = holder.empty() ? "NULL" : "'" + std::string(holder) + "'";
    // The VALUES are positional: id, the limit's id looked up by name, occupy, NULL, holder, kNow
    // as the acquired time, the expiry, and mode 'concurrency'. The tables must already exist, so
    // every test calls upsert first. active_slots is left as it is; tests that care set it with
    // set_active_slots.
    ASSERT_TRUE(exec_sql(
        db_, "INSERT INTO concurrency_leases VALUES('" + std::string(id) +
                 "', (SELECT id FROM concurrency_limits WHERE name = '" +
                 std::string(limit_name) + "'), " + std::to_string(occupy) + ", NULL, " +
                 holder_sql + ", '" + std::string(kNow) + "', '" + std::string(expires_at) +
                 "', 'concurrency')"));
  }
  // Writes the value as raw SQL, with no dispatcher check, to set up limits that are partly used
  // or full.
  void set_active_slots(std::string_view name, std::string_view value) {
    ASSERT_TRUE(exec_sql(db_, "UPDATE concurrency_limits SET active_slots = " +
                                  std::string(value) + " WHERE name = '" +
                                  std::string(name) + "'"));
  }

  tarnvale_test::TempDir dir_;  // outlives the connection
  std::string db_;
  EngineContext ctx_;
};

// ---- Routing -----------------------------------------------------------------

TEST_F(GclTest, UnknownNameIsReportedBeforeTheBindCheck) {
  // Unknown names are rejected even with no database bound, so the name check comes before the
  // bind check. Matching is exact: a bare "gcl_", upper case and a trailing space are all unknown.
  EngineContext unbound;
  EXPECT_EQ(call_on(unbound, "gcl_anything", "{}"), "ERR:unknown control op: gcl_anything");
  EXPECT_EQ(call_on(unbound, "gcl_", "{}"), "ERR:unknown control op: gcl_");
  EXPECT_EQ(call("GCL_GET", "{}"), "ERR:unknown control op: GCL_GET");
  EXPECT_EQ(call("gcl_list ", "{}"), "ERR:unknown control op: gcl_list ");
}

// Every one of the nine known operations refuses an unbound context, whatever its payload.
TEST_F(GclTest, EveryOperationNeedsAnSqliteBinding) {
  EngineContext unbound;
  for (const char* op : {"gcl_upsert", "gcl_get", "gcl_list", "gcl_delete", "gcl_acquire",
                         "gcl_renew", "gcl_release", "gcl_release_by_holders",
                         "gcl_reclaim_expired"}) {
    EXPECT_EQ(call_on(unbound, op, "{}"), "ERR:" + std::string(op) + " requires bind_db");
  }
}

TEST_F(GclTest, GetAndDeleteNeedAStringName) {
  // The name must be a JSON string, and a payload that is not an object counts as having none.
  for (const char* payload : {"{}", "{\"name\":5}", "{\"name\":null}", "[\"name\"]"}) {
    EXPECT_EQ(call("gcl_get", payload), "ERR:missing name") << payload;
    EXPECT_EQ(call("gcl_delete", payload), "ERR:missing name") << payload;
  }
  // get takes an empty name and simply finds nothing, unlike upsert, which rejects a blank name.
  EXPECT_EQ(call("gcl_get", "{\"name\":\"\"}"), "{\"limit\":null,\"ok\":true}");
}

TEST_F(GclTest, FirstOperationCreatesTablesAndIndexesOnce) {
  // list accepts even an array payload. The first call creates two tables and four indexes, and
  // the second changes nothing.
  EXPECT_EQ(call("gcl_list", "[1,2]"), "{\"limits\":[],\"ok\":true}");
  // The condition "sql IS NOT NULL" leaves out indexes that SQLite creates on its own, because
  // their sql column is NULL.
  const char* objects =
      "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
      "WHERE name LIKE '%concurrency%' AND sql IS NOT NULL ORDER BY name)";
  const std::string expected =
      "concurrency_leases,concurrency_limits,idx_concurrency_leases_expires,"
      "idx_concurrency_leases_holder,idx_concurrency_leases_limit,"
      "idx_concurrency_limits_name";
  EXPECT_EQ(scalar(objects), expected);
  EXPECT_EQ(call("gcl_list", "{}"), "{\"limits\":[],\"ok\":true}");
  EXPECT_EQ(scalar(objects), expected);
}

// ---- Limit definitions ---------------------------------------------------------

TEST_F(GclTest, UpsertCreatesTrimmedLimitWithExactReply) {
  std::string reply = call("gcl_upsert", "{\"name\":\"\\u00a0 q1 \\t\",\"limit\":3,"
                                         "\"now\":\"2024-05-01T12:00:00.5+02:00\"}");
  std::string id = limit_field("q1", "id");
  ASSERT_EQ(id.size(), 36u);
  // The stored id is a hyphenated version-4 UUID, and index 14 holds its version digit.
  EXPECT_EQ(id[14], '4');
  // Keys come in alphabetical order. A decay that is not given is null, and active defaults to
  // true.
  const std::string limit =
      "{\"active\":true,\"active_slots\":0,\"created_at\":\"2024-05-01T10:00:00.500+00:00\","
      "\"id\":\"" + id + "\",\"limit\":3,\"name\":\"q1\",\"slot_decay_per_second\":null,"
      "\"updated_at\":\"2024-05-01T10:00:00.500+00:00\"}";
  EXPECT_EQ(reply, "{\"limit\":" + limit + ",\"ok\":true}");
  EXPECT_EQ(call("gcl_get", "{\"name\":\"q1\"}"), "{\"limit\":" + limit + ",\"ok\":true}");
  // Lookups are not trimmed, so "  q1 " finds no limit.
  EXPECT_EQ(call("gcl_get", "{\"name\":\"  q1 \"}"), "{\"limit\":null,\"ok\":true}");
}

// The cases show the order of the checks: name, then limit, then decay, then now. A limit of -1
// with a decay of 0 reports the limit, and a bad decay with a bad now reports the decay.
TEST_F(GclTest, UpsertKeyRules) {
  // The expected text reuses parse_rfc3339's own message rather than copying it.
  const auto bad_now = parse_rfc3339("yesterday");
  ASSERT_FALSE(bad_now);
  struct Case {
    const char* payload;
    std::string expected;
  } cases[] = {
      {"{}", "ERR:missing name"},
      {"{\"name\":5,\"limit\":1}", "ERR:missing name"},
      {"{\"limit\":-1}", "ERR:missing name"},
      {"{\"name\":\" \\u3000\\u2028 \",\"limit\":1}", "ERR:name must be non-empty"},
      {"{\"name\":\"q\"}", "ERR:missing limit"},
      {"{\"name\":\"q\",\"limit\":3.0}", "ERR:missing limit"},
      {"{\"name\":\"q\",\"limit\":\"3\"}", "ERR:missing limit"},
      {"{\"name\":\"q\",\"limit\":-1,\"slot_decay_per_second\":0}", "ERR:limit must be >= 0"},
      {"{\"name\":\"q\",\"limit\":9223372036854775808}", "ERR:limit must be >= 0"},
      {"{\"name\":\"q\",\"limit\":1,\"slot_decay_per_second\":0}",
       "ERR:slot_decay_per_second must be > 0"},
      {"{\"name\":\"q\",\"limit\":1,\"slot_decay_per_second\":-0.5,\"now\":\"x\"}",
       "ERR:slot_decay_per_second must be > 0"},
      {"{\"name\":\"q\",\"limit\":1,\"now\":\"yesterday\"}",
       "ERR:invalid now: " + bad_now.error()},
      // An offset that carries the time out of the four-digit years.
      {"{\"name\":\"q\",\"limit\":1,\"now\":\"0001-01-01T00:30:00+01:00\"}",
       "ERR:invalid now: input is out of range"},
      {"{\"name\":\"q\",\"limit\":1,\"now\":\"9999-12-31T23:30:00-01:00\"}",
       "ERR:invalid now: input is out of range"},
  };
  // The limit must be a JSON integer: 3.0 and "3" count as missing. 9223372036854775808 is one
  // past the largest signed 64-bit value and is reported as below zero.
  for (const Case& c : cases) EXPECT_EQ(call("gcl_upsert", c.payload), c.expected) << c.payload;
  // None of the rejected upserts left a row.
  EXPECT_EQ(scalar("SELECT count(*) FROM concurrency_limits"), "0");
}

TEST_F(GclTest, UpsertAcceptsEdgeValues) {
  // A limit of 0 and the signed 64-bit maximum are both accepted. The integer decay 2 is stored as
  // a SQLite real and written back as 2.0.
  upsert("{\"name\":\"zero\",\"limit\":0}");
  upsert("{\"name\":\"max\",\"limit\":9223372036854775807,\"slot_decay_per_second\":2,"
         "\"active\":false,\"now\":5}");
  auto v = call_value("gcl_get", "{\"name\":\"max\"}");
  const json::Value* limit = v.find("limit");
  ASSERT_TRUE(limit);
  EXPECT_EQ(json::write(*limit->find("limit")), "9223372036854775807");
  EXPECT_EQ(json::write(*limit->find("slot_decay_per_second")), "2.0");
  EXPECT_EQ(json::write(*limit->find("active")), "false");
  EXPECT_EQ(scalar("SELECT typeof(slot_decay_per_second) FROM concurrency_limits "
                   "WHERE name = 'max'"),
            "real");
  // A "now" that is no string reads the clock.
  auto created = parse_rfc3339(*limit->find("created_at")->as_string());
  ASSERT_TRUE(created);
  // A created time past this many seconds shows that the clock was read rather than a fixed value
  // used.
  EXPECT_GT(created->secs, 1700000000);
  EXPECT_EQ(limit_field("zero", "limit_slots"), "0");
}

TEST_F(GclTest, SecondUpsertReplacesTheWholeDefinition) {
  upsert("{\"name\":\"q1\",\"limit\":3,\"slot_decay_per_second\":1.5,\"active\":false,"
         "\"now\":\"2024-01-01T00:00:00Z\"}");
  std::string id = limit_field("q1", "id");
  set_active_slots("q1", "2");
  // The second upsert replaces limit, decay and active, with decay back to null and active back to
  // true. It keeps id, created_at and active_slots, here 2.
  std::string reply = call("gcl_upsert", "{\"name\":\"q1\",\"limit\":1,"
                                         "\"now\":\"2024-01-02T00:00:00Z\"}");
  EXPECT_EQ(reply,
            "{\"limit\":{\"active\":true,\"active_slots\":2,"
            "\"created_at\":\"2024-01-01T00:00:00+00:00\",\"id\":\"" + id +
                "\",\"limit\":1,\"name\":\"q1\",\"slot_decay_per_second\":null,"
                "\"updated_at\":\"2024-01-02T00:00:00+00:00\"},\"ok\":true}");
}

TEST_F(GclTest, ListOrdersByBytesAndShowsOnlyFiniteDecay) {
  upsert("{\"name\":\"a\",\"limit\":1,\"now\":\"2024-01-01T00:00:00Z\"}");
  upsert("{\"name\":\"B\",\"limit\":2,\"now\":\"2024-01-01T00:00:00Z\"}");
  // SQLite reads 9e999 as infinity, which list reports as a null decay. The stored active 7 reads
  // as true because it is nonzero.
  ASSERT_TRUE(exec_sql(db_, "UPDATE concurrency_limits SET slot_decay_per_second = 9e999, "
                            "active = 7 WHERE name = 'a'"));
  auto v = call_value("gcl_list", "{}");
  const json::Array* limits = v.find("limits")->as_array();
  ASSERT_EQ(limits->size(), 2u);
  // Names sort by bytes, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(*(*limits)[0].find("name")->as_string(), "B");
  EXPECT_EQ(*(*limits)[1].find("name")->as_string(), "a");
  EXPECT_TRUE((*limits)[1].find("slot_decay_per_second")->is_null());
  EXPECT_EQ(*(*limits)[1].find("active")->as_bool(), true);
}

TEST_F(GclTest, StoredColumnOfAnotherClassFailsTheRead) {
  upsert("{\"name\":\"q\",\"limit\":1}");
  ASSERT_TRUE(exec_sql(db_, "UPDATE concurrency_limits SET limit_slots = 'x'"));
  // A stored value of the wrong type fails the whole read with its column index and name, in get,
  // list and acquire alike. The failed acquire still closes its transaction.
  EXPECT_EQ(call("gcl_get", "{\"name\":\"q\"}"),
            "ERR:Invalid column type Text at index: 2, name: limit_slots");
  EXPECT_EQ(call("gcl_list", "{}"),
            "ERR:Invalid column type Text at index: 2, name: limit_slots");
  ASSERT_TRUE(exec_sql(db_, "UPDATE concurrency_limits SET limit_slots = 1, "
                            "slot_decay_per_second = x'00'"));
  EXPECT_EQ(call("gcl_acquire", "{\"names\":\"q\"}"),
            "ERR:Invalid column type Blob at index: 4, name: slot_decay_per_second");
  EXPECT_FALSE(ctx_.sqlite_conn->in_transaction());
}

TEST_F(GclTest, DeleteRemovesLimitAndLeases) {
  upsert("{\"name\":\"q\",\"limit\":5}");
  upsert("{\"name\":\"other\",\"limit\":5}");
  add_lease("l1", "q", 1, "2100-01-01T00:00:00+00:00");
  add_lease("l2", "q", 2, "2100-01-01T00:00:00+00:00");
  add_lease("l3", "other", 1, "2100-01-01T00:00:00+00:00");
  // delete does not trim either, so " q" deletes nothing.
  EXPECT_EQ(call("gcl_delete", "{\"name\":\" q\"}"), "{\"deleted\":false,\"ok\":true}");
  // Deleting q also removes its two leases, while the lease of the other limit, l3, stays.
  EXPECT_EQ(call("gcl_delete", "{\"name\":\"q\"}"), "{\"deleted\":true,\"ok\":true}");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM concurrency_leases"), "l3");
  EXPECT_EQ(limit_field("q", "count(*)"), "0");
  EXPECT_EQ(call("gcl_delete", "{\"name\":\"q\"}"), "{\"deleted\":false,\"ok\":true}");
}

TEST_F(GclTest, FailedDeleteKeepsLimitAndLeasesTogether) {
  upsert("{\"name\":\"q\",\"limit\":5}");
  add_lease("l1", "q", 1, "2100-01-01T00:00:00+00:00");
  // The trigger aborts the limit delete after the lease delete could have run. Since the lease
  // survives, both deletes were undone together.
  ASSERT_TRUE(exec_sql(db_, "CREATE TRIGGER refuse BEFORE DELETE ON concurrency_limits "
                            "BEGIN SELECT RAISE(ABORT, 'limit delete refused'); END;"));
  EXPECT_EQ(call("gcl_delete", "{\"name\":\"q\"}"), "ERR:limit delete refused");
  EXPECT_FALSE(ctx_.sqlite_conn->in_transaction());
  EXPECT_EQ(lease_count(), "1");
  EXPECT_EQ(limit_field("q", "count(*)"), "1");
}

// ---- Acquisition -----------------------------------------------------------------

TEST_F(GclTest, AcquireKeyRules) {
  const auto bad_now = parse_rfc3339("soon");
  ASSERT_FALSE(bad_now);
  struct Case {
    const char* payload;
    std::string expected;
  } cases[] = {
      {"{\"names\":\"a\",\"occupy\":0}", "ERR:occupy must be > 0"},
      {"{\"names\":\"a\",\"occupy\":-3}", "ERR:occupy must be > 0"},
      {"{\"names\":\"a\",\"occupy\":9223372036854775808}", "ERR:occupy must be > 0"},
      {"{\"occupy\":0,\"mode\":\"x\"}", "ERR:occupy must be > 0"},
      {"{\"names\":\"a\",\"mode\":\"RATE_LIMIT\"}",
       "ERR:mode must be concurrency or rate_limit"},
      {"{\"mode\":\"\"}", "ERR:mode must be concurrency or rate_limit"},
      {"{}", "ERR:names must be a string or array"},
      {"{\"names\":{}}", "ERR:names must be a string or array"},
      {"{\"names\":null}", "ERR:names must be a string or array"},
      {"{\"names\":[1,2]}", "ERR:names must be non-empty"},
      {"{\"names\":[],\"now\":\"soon\"}", "ERR:names must be non-empty"},
      {"{\"names\":\"a\",\"now\":\"soon\"}", "ERR:invalid now: " + bad_now.error()},
  };
  for (const Case& c : cases) EXPECT_EQ(call("gcl_acquire", c.payload), c.expected) << c.payload;
}

TEST_F(GclTest, AcquiredGrantsOneLeasePerLimitInNameOrder) {
  upsert("{\"name\":\"a\",\"limit\":5}");
  upsert("{\"name\":\"b\",\"limit\":5}");
  // The names are deduplicated and the 7 is dropped, so there are two leases. holder_id is stored
  // untrimmed as " w1 ". The default lease lasts 300 s, from 00:00:00 to 00:05:00.
  std::string reply = call("gcl_acquire",
                           "{\"names\":[\"b\",\"a\",\"a\",7],\"occupy\":2,"
                           "\"holder_type\":\"task\",\"holder_id\":\" w1 \","
                           "\"now\":\"2024-01-01T00:00:00Z\"}");
  auto rows = query_strings(db_,
                            "SELECT l.id, l.limit_id, m.name, l.holder_type, l.holder_id, "
                            "l.acquired_at, l.expires_at, l.mode, l.occupy "
                            "FROM concurrency_leases l JOIN concurrency_limits m "
                            "ON m.id = l.limit_id ORDER BY m.name");
  ASSERT_EQ(rows.size(), 2u);
  std::string ids, leases;
  for (const auto& r : rows) {
    EXPECT_EQ(*r[3], "task");
    EXPECT_EQ(*r[4], " w1 ");
    EXPECT_EQ(*r[5], kNow);
    EXPECT_EQ(*r[6], "2024-01-01T00:05:00+00:00");
    EXPECT_EQ(*r[7], "concurrency");
    EXPECT_EQ(*r[8], "2");
    if (!ids.empty()) {
      ids += ",";
      leases += ",";
    }
    ids += "\"" + *r[0] + "\"";
    leases += "{\"expires_at\":\"2024-01-01T00:05:00+00:00\",\"lease_id\":\"" + *r[0] +
              "\",\"limit_id\":\"" + *r[1] + "\",\"mode\":\"concurrency\",\"name\":\"" +
              *r[2] + "\",\"occupy\":2}";
  }
  // Leases appear in name order, a before b, whatever order the request gave.
  EXPECT_EQ(reply, "{\"lease_ids\":[" + ids + "],\"leases\":[" + leases +
                       "],\"ok\":true,\"status\":\"acquired\"}");
  // Each limit's active_slots grows by the occupy of 2, and updated_at becomes the request's now.
  EXPECT_EQ(limit_field("a", "active_slots"), "2");
  EXPECT_EQ(limit_field("b", "active_slots"), "2");
  EXPECT_EQ(limit_field("a", "updated_at"), kNow);
}

TEST_F(GclTest, HoldersAreNullWhenAbsentAndOccupyDoubleCountsAsOne) {
  upsert("{\"name\":\"a\",\"limit\":5}");
  // An occupy of 2.5 is taken as 1. A holder_id that is not a string is stored as NULL, and so is
  // the absent holder_type.
  auto v = call_value("gcl_acquire", "{\"names\":\"a\",\"occupy\":2.5,\"holder_id\":3}");
  EXPECT_EQ(*v.find("status")->as_string(), "acquired");
  EXPECT_EQ(json::write(*(*v.find("leases")->as_array())[0].find("occupy")), "1");
  auto rows = query_strings(db_, "SELECT holder_type, holder_id FROM concurrency_leases");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0][0]);
  EXPECT_FALSE(rows[0][1]);
}

TEST_F(GclTest, RefusalStatusesAndTheirExactReplies) {
  upsert("{\"name\":\"off\",\"limit\":5,\"active\":false}");
  upsert("{\"name\":\"zero\",\"limit\":0}");
  upsert("{\"name\":\"five\",\"limit\":5}");
  upsert("{\"name\":\"nodecay\",\"limit\":5}");
  upsert("{\"name\":\"z_full\",\"limit\":1,\"slot_decay_per_second\":1}");
  set_active_slots("five", "4");
  set_active_slots("z_full", "1");
  struct Case {
    const char* payload;
    const char* expected;
  } cases[] = {
      {"{\"names\":\"\"}", "{\"lease_ids\":[],\"leases\":[],\"ok\":true,\"status\":\"bypassed\"}"},
      {"{\"names\":[\"nope\",\"off\"]}",
       "{\"lease_ids\":[],\"leases\":[],\"ok\":true,\"status\":\"bypassed\"}"},
      {"{\"names\":\"\",\"strict\":true}",
       "{\"error\":{\"code\":\"missing_limit\",\"name\":\"\"},\"ok\":false,"
       "\"status\":\"missing\"}"},
      {"{\"names\":[\"zz_nope\",\"off\"],\"strict\":true}",
       "{\"error\":{\"code\":\"inactive_limit\",\"name\":\"off\"},\"ok\":false,"
       "\"status\":\"inactive\"}"},
      {"{\"names\":\"zero\"}",
       "{\"lease_ids\":[],\"leases\":[],\"name\":\"zero\",\"ok\":true,\"status\":\"denied\"}"},
      {"{\"names\":[\"five\",\"zero\"],\"occupy\":2}",
       "{\"lease_ids\":[],\"leases\":[],\"name\":\"five\",\"ok\":true,"
       "\"status\":\"would_block\"}"},
      {"{\"names\":[\"z_full\",\"nodecay\"],\"mode\":\"rate_limit\"}",
       "{\"error\":{\"code\":\"decay_required\",\"message\":\"rate_limit requires "
       "slot_decay_per_second on all limits\",\"name\":\"nodecay\"},\"ok\":false,"
       "\"status\":\"decay_required\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("gcl_acquire", c.payload), c.expected) << c.payload;
    EXPECT_FALSE(ctx_.sqlite_conn->in_transaction());
  }
  // No refusal wrote a lease or changed a count.
  EXPECT_EQ(lease_count(), "0");
  EXPECT_EQ(limit_field("five", "active_slots"), "4");
  // Strict with a missing name first in order: "missing" wins.
  EXPECT_EQ(call("gcl_acquire", "{\"names\":[\"off\",\"a\"],\"strict\":true}"),
            "{\"error\":{\"code\":\"missing_limit\",\"name\":\"a\"},\"ok\":false,"
            "\"status\":\"missing\"}");
  // 4 + 1 equals the limit, and an acquire that fills the limit exactly is granted.
  auto v = call_value("gcl_acquire", "{\"names\":\"five\",\"occupy\":1}");
  EXPECT_EQ(*v.find("status")->as_string(), "acquired");
  EXPECT_EQ(limit_field("five", "active_slots"), "5");
}

TEST_F(GclTest, CapacitySumBeyondSixtyFourBitsWouldBlock) {
  upsert("{\"name\":\"big\",\"limit\":9223372036854775807}");
  set_active_slots("big", "1");
  // 1 + 9223372036854775807 does not fit in 64 bits, and this gives would_block with nothing
  // changed rather than a wrapped sum. From 0 active slots the same occupy fits exactly.
  EXPECT_EQ(call("gcl_acquire", "{\"names\":\"big\",\"occupy\":9223372036854775807}"),
            "{\"lease_ids\":[],\"leases\":[],\"name\":\"big\",\"ok\":true,"
            "\"status\":\"would_block\"}");
  EXPECT_EQ(limit_field("big", "active_slots"), "1");
  set_active_slots("big", "0");
  auto v = call_value("gcl_acquire", "{\"names\":\"big\",\"occupy\":9223372036854775807}");
  EXPECT_EQ(*v.find("status")->as_string(), "acquired");
  EXPECT_EQ(limit_field("big", "active_slots"), "9223372036854775807");
}

TEST_F(GclTest, WorkedExpiryExamples) {
  upsert("{\"name\":\"c\",\"limit\":100}");
  upsert("{\"name\":\"r\",\"limit\":100,\"slot_decay_per_second\":3.0}");
  struct Case {
    const char* extra;
    const char* expires_at;
  } cases[] = {
      {"\"names\":\"c\"", "2024-01-01T00:05:00+00:00"},
      {"\"names\":\"c\",\"lease_duration\":0.25", "2024-01-01T00:00:01+00:00"},
      {"\"names\":\"c\",\"lease_duration\":1.0005", "2024-01-01T00:00:01+00:00"},
      {"\"names\":\"c\",\"lease_duration\":\"60\"", "2024-01-01T00:05:00+00:00"},
      {"\"names\":\"c\",\"lease_duration\":2.5", "2024-01-01T00:00:02.500+00:00"},
      {"\"names\":\"r\",\"mode\":\"rate_limit\",\"occupy\":2,\"lease_duration\":99",
       "2024-01-01T00:00:00.667+00:00"},
      {"\"names\":\"r\",\"mode\":\"rate_limit\"", "2024-01-01T00:00:00.334+00:00"},
  };
  for (const Case& c : cases) {
    auto v = call_value("gcl_acquire", "{" + std::string(c.extra) +
                                           ",\"now\":\"2024-01-01T00:00:00Z\"}");
    const json::Array* leases = v.find("leases")->as_array();
    ASSERT_TRUE(leases && leases->size() == 1) << c.extra;
    EXPECT_EQ(*(*leases)[0].find("expires_at")->as_string(), c.expires_at) << c.extra;
  }
  auto v = call_value("gcl_acquire", "{\"names\":\"r\",\"mode\":\"rate_limit\"}");
  EXPECT_EQ(*(*v.find("leases")->as_array())[0].find("mode")->as_string(), "rate_limit");
}

TEST_F(GclTest, UnrepresentableExpiryFailsAndRollsBack) {
  upsert("{\"name\":\"c\",\"limit\":100}");
  // A decay of 1e-300 makes occupy / decay far too large for any time.
  upsert("{\"name\":\"r\",\"limit\":9223372036854775807,\"slot_decay_per_second\":1e-300}");
  add_lease("old", "c", 1, "2000-01-01T00:00:00+00:00");
  set_active_slots("c", "1");
  for (const char* payload :
       {"{\"names\":\"c\",\"now\":\"9999-12-31T23:59:59Z\"}",
        "{\"names\":\"c\",\"lease_duration\":1e300,\"now\":\"2024-01-01T00:00:00Z\"}",
        "{\"names\":\"c\",\"lease_duration\":9223372036854775.0}",
        "{\"names\":\"r\",\"mode\":\"rate_limit\",\"occupy\":9223372036854775807}"}) {
    EXPECT_EQ(call("gcl_acquire", payload), "ERR:lease expiry out of range") << payload;
    EXPECT_FALSE(ctx_.sqlite_conn->in_transaction());
  }
  // The reclaim at the start is undone with everything else.
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM concurrency_leases"), "old");
  EXPECT_EQ(limit_field("c", "active_slots"), "1");
  EXPECT_EQ(limit_field("r", "active_slots"), "0");
}

TEST_F(GclTest, RefusedGrantRollsBackItsReclaim) {
  upsert("{\"name\":\"a\",\"limit\":1}");
  upsert("{\"name\":\"b\",\"limit\":1}");
  // This lease expires exactly at now, which the acquire counts as expired.
  add_lease("expired", "a", 1, kNow);
  set_active_slots("a", "1");
  set_active_slots("b", "1");
  // The reclaim frees "a", but "b" is full: nothing stays.
  EXPECT_EQ(call("gcl_acquire", "{\"names\":[\"a\",\"b\"],\"now\":\"2024-01-01T00:00:00Z\"}"),
            "{\"lease_ids\":[],\"leases\":[],\"name\":\"b\",\"ok\":true,"
            "\"status\":\"would_block\"}");
  EXPECT_EQ(lease_count(), "1");
  EXPECT_EQ(limit_field("a", "active_slots"), "1");
  // A grant keeps the reclaim: the expired lease's slot is reused.
  auto v = call_value("gcl_acquire", "{\"names\":\"a\",\"now\":\"2024-01-01T00:00:00Z\"}");
  EXPECT_EQ(*v.find("status")->as_string(), "acquired");
  EXPECT_EQ(scalar("SELECT count(*) FROM concurrency_leases WHERE id = 'expired'"), "0");
  // The expired lease's slot is freed and the new lease takes it, so the count stays 1.
  EXPECT_EQ(limit_field("a", "active_slots"), "1");
}

TEST_F(GclTest, FailedGrantStatementRollsBack) {
  upsert("{\"name\":\"a\",\"limit\":5}");
  upsert("{\"name\":\"b\",\"limit\":5}");
  // The trigger refuses only the lease for b, yet a's lease and its slot increment are undone as
  // well.
  ASSERT_TRUE(exec_sql(db_, "CREATE TRIGGER refuse BEFORE INSERT ON concurrency_leases "
                            "WHEN (SELECT name FROM concurrency_limits WHERE id = "
                            "NEW.limit_id) = 'b' BEGIN SELECT RAISE(ABORT, 'no b'); END;"));
  EXPECT_EQ(call("gcl_acquire", "{\"names\":[\"a\",\"b\"]}"), "ERR:no b");
  EXPECT_FALSE(ctx_.sqlite_conn->in_transaction());
  EXPECT_EQ(lease_count(), "0");
  EXPECT_EQ(limit_field("a", "active_slots"), "0");
}

// ---- Renewal, release, reclaim ----------------------------------------------------

TEST_F(GclTest, RenewMovesExpiryStatementByStatement) {
  upsert("{\"name\":\"a\",\"limit\":5,\"now\":\"2024-01-01T00:00:00Z\"}");
  add_lease("l1", "a", 1, "2000-01-01T00:00:00+00:00");
  // An unknown id renews nothing but still reports the new expiry.
  EXPECT_EQ(call("gcl_renew", "{\"lease_ids\":\"x\",\"now\":\"2024-01-01T00:00:00Z\"}"),
            "{\"expires_at\":\"2024-01-01T00:05:00+00:00\",\"ok\":true,\"renewed\":0}");
  // Each string id is counted on its own, so the repeated l1 counts twice and the 5 is dropped. A
  // duration of 0.5 gives 1 s.
  EXPECT_EQ(call("gcl_renew", "{\"lease_ids\":[\"l1\",\"l1\",5],\"lease_duration\":0.5,"
                              "\"now\":\"2024-01-01T00:00:00Z\"}"),
            "{\"expires_at\":\"2024-01-01T00:00:01+00:00\",\"ok\":true,\"renewed\":2}");
  EXPECT_EQ(call("gcl_renew", "{\"lease_ids\":[],\"lease_duration\":\"60\","
                              "\"now\":\"2024-01-01T00:00:00Z\"}"),
            "{\"expires_at\":\"2024-01-01T00:05:00+00:00\",\"ok\":true,\"renewed\":0}");
  EXPECT_EQ(scalar("SELECT expires_at FROM concurrency_leases"), "2024-01-01T00:00:01+00:00");
  // renew leaves active_slots and updated_at as they were.
  EXPECT_EQ(limit_field("a", "active_slots"), "0");
  EXPECT_EQ(limit_field("a", "updated_at"), kNow);
  EXPECT_EQ(call("gcl_renew", "{}"), "ERR:lease_ids must be a string or array");
  EXPECT_EQ(call("gcl_renew", "{\"lease_ids\":\"l1\",\"now\":\"9999-12-31T23:59:00Z\"}"),
            "ERR:lease expiry out of range");
  EXPECT_EQ(call("gcl_renew", "{\"lease_ids\":\"l1\",\"lease_duration\":1e300}"),
            "ERR:lease expiry out of range");
  // Neither out-of-range renewal moved the expiry.
  EXPECT_EQ(scalar("SELECT expires_at FROM concurrency_leases"), "2024-01-01T00:00:01+00:00");
}

TEST_F(GclTest, ReleaseByIdEndsEachLeaseOnce) {
  upsert("{\"name\":\"a\",\"limit\":5}");
  add_lease("l1", "a", 2, "2100-01-01T00:00:00+00:00");
  add_lease("l2", "a", 3, "2100-01-01T00:00:00+00:00");
  set_active_slots("a", "4");
  // A repeated id and an unknown one release nothing extra, so releasing l1 takes 4 − 2 = 2, and
  // updated_at becomes the given now.
  EXPECT_EQ(call("gcl_release", "{\"lease_ids\":[\"l1\",\"l1\",\"nope\"],"
                                "\"now\":\"2024-03-01T00:00:00Z\"}"),
            "{\"ok\":true,\"released\":1}");
  EXPECT_EQ(limit_field("a", "active_slots"), "2");
  EXPECT_EQ(limit_field("a", "updated_at"), "2024-03-01T00:00:00+00:00");
  // Never below 0.
  EXPECT_EQ(call("gcl_release", "{\"lease_ids\":\"l2\"}"), "{\"ok\":true,\"released\":1}");
  EXPECT_EQ(limit_field("a", "active_slots"), "0");
  EXPECT_EQ(call("gcl_release", "{\"lease_ids\":[]}"), "{\"ok\":true,\"released\":0}");
  EXPECT_EQ(call("gcl_release", "{\"lease_ids\":7}"), "ERR:lease_ids must be a string or array");
}

TEST_F(GclTest, FailedReleaseRollsBackWhole) {
  upsert("{\"name\":\"a\",\"limit\":5}");
  upsert("{\"name\":\"b\",\"limit\":5}");
  add_lease("la", "a", 1, "2100-01-01T00:00:00+00:00");
  add_lease("lb", "b", 1, "2100-01-01T00:00:00+00:00");
  ASSERT_TRUE(exec_sql(db_, "CREATE TRIGGER refuse BEFORE UPDATE ON concurrency_limits "
                            "WHEN OLD.name = 'b' BEGIN SELECT RAISE(ABORT, 'no b'); END;"));
  // The trigger aborts the update for b after la's release, and both leases remain.
  EXPECT_EQ(call("gcl_release", "{\"lease_ids\":[\"la\",\"lb\"]}"), "ERR:no b");
  EXPECT_FALSE(ctx_.sqlite_conn->in_transaction());
  EXPECT_EQ(lease_count(), "2");
  // No holder matches, so no limit row is updated, the trigger never fires and the call succeeds.
  EXPECT_EQ(call("gcl_release_by_holders", "{\"holder_ids\":\"w\"}"),
            "{\"ok\":true,\"released\":0}");
  // Reclaiming at a far-future time reaches b's row, fails on the same trigger and keeps both
  // leases.
  EXPECT_EQ(call("gcl_reclaim_expired", "{\"now\":\"2200-01-01T00:00:00Z\"}"), "ERR:no b");
  EXPECT_FALSE(ctx_.sqlite_conn->in_transaction());
  EXPECT_EQ(lease_count(), "2");
}

TEST_F(GclTest, ReleaseByHolders) {
  upsert("{\"name\":\"a\",\"limit\":9}");
  add_lease("l1", "a", 1, "2100-01-01T00:00:00+00:00", " w1");
  add_lease("l2", "a", 2, "2100-01-01T00:00:00+00:00", " w1");
  add_lease("l3", "a", 4, "2100-01-01T00:00:00+00:00", "w1");
  add_lease("l4", "a", 1, "2100-01-01T00:00:00+00:00");
  set_active_slots("a", "8");
  // A holder that is blank after trimming releases nothing, and the invalid now is then never
  // reported.
  EXPECT_EQ(call("gcl_release_by_holders", "{\"holder_ids\":\" \\u00a0 \",\"now\":\"garbage\"}"),
            "{\"ok\":true,\"released\":0}");
  EXPECT_EQ(call("gcl_release_by_holders", "{\"holder_ids\":[]}"),
            "{\"ok\":true,\"released\":0}");
  // Array entries are not trimmed. " w1" matches l1 and l2 even when given twice, and "" matches
  // nothing, so 8 − (1 + 2) = 5 slots remain.
  EXPECT_EQ(call("gcl_release_by_holders", "{\"holder_ids\":[\"\",\" w1\",\" w1\"]}"),
            "{\"ok\":true,\"released\":2}");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM concurrency_leases "
                   "ORDER BY id)"),
            "l3,l4");
  EXPECT_EQ(limit_field("a", "active_slots"), "5");
  // A string holder is trimmed.
  EXPECT_EQ(call("gcl_release_by_holders", "{\"holder_ids\":\" w1 \"}"),
            "{\"ok\":true,\"released\":1}");
  EXPECT_EQ(call("gcl_release_by_holders", "{}"), "ERR:holder_ids must be a string or array");
  // With a holder that is not blank, the invalid now is reported.
  EXPECT_EQ(call("gcl_release_by_holders", "{\"holder_ids\":\"w1\",\"now\":\"garbage\"}")
                .rfind("ERR:invalid now: ", 0),
            0u);
}

TEST_F(GclTest, ReclaimAtTheBoundary) {
  upsert("{\"name\":\"a\",\"limit\":9}");
  add_lease("l1", "a", 2, "2024-01-01T00:00:00.001+00:00");
  add_lease("l2", "a", 3, "2024-01-01T00:00:00.001+00:00");
  add_lease("live", "a", 1, "2024-01-01T00:00:00.002+00:00");
  set_active_slots("a", "4");
  // At 00:00:00 both expiries at .001 are still in the future.
  EXPECT_EQ(call("gcl_reclaim_expired", "{\"now\":\"2024-01-01T00:00:00Z\"}"),
            "{\"ok\":true,\"reclaimed\":0}");
  // 01:00:00.001+01:00 is 00:00:00.001 in UTC, exactly the expiry of l1 and l2, so both are
  // reclaimed while live at .002 stays. 4 − 5 stops at 0, and updated_at is that now in UTC.
  EXPECT_EQ(call("gcl_reclaim_expired", "{\"now\":\"2024-01-01T01:00:00.001+01:00\"}"),
            "{\"ok\":true,\"reclaimed\":2}");
  EXPECT_EQ(limit_field("a", "active_slots"), "0");
  EXPECT_EQ(limit_field("a", "updated_at"), "2024-01-01T00:00:00.001+00:00");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM concurrency_leases"), "live");
  // A bad now fails before any lease is removed.
  std::string bad = call("gcl_reclaim_expired", "{\"now\":\"not a time\"}");
  EXPECT_EQ(bad.rfind("ERR:invalid now: ", 0), 0u) << bad;
  EXPECT_EQ(lease_count(), "1");
}

TEST_F(GclTest, ReclaimCountsLeasesOfDeletedLimitsAndSaturatesTotals) {
  upsert("{\"name\":\"a\",\"limit\":9223372036854775807}");
  // The two occupies of INT64_MAX add up past 64 bits, yet active_slots ends at 0.
  add_lease("m1", "a", INT64_MAX, "2000-01-01T00:00:00+00:00");
  add_lease("m2", "a", INT64_MAX, "2000-01-01T00:00:00+00:00");
  set_active_slots("a", "9223372036854775807");
  // This lease names no existing limit, and it is still deleted and counted in the 3.
  ASSERT_TRUE(exec_sql(db_, "INSERT INTO concurrency_leases VALUES('orphan', 'gone', 1, "
                            "NULL, NULL, 'x', '2000-01-01T00:00:00+00:00', 'concurrency')"));
  // A "now" that is no string means the clock.
  EXPECT_EQ(call("gcl_reclaim_expired", "{\"now\":123}"), "{\"ok\":true,\"reclaimed\":3}");
  EXPECT_EQ(limit_field("a", "active_slots"), "0");
  EXPECT_EQ(lease_count(), "0");
}

TEST_F(GclTest, ExportedReclaimCreatesTablesAndUsesTheGivenTime) {
  // The exported reclaim creates the tables on a fresh file and returns 0 there.
  auto none = reclaim_expired_leases(*ctx_.sqlite_conn, utc_now());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0u);
  upsert("{\"name\":\"a\",\"limit\":9}");
  add_lease("l1", "a", 1, "2024-01-01T00:00:00+00:00");
  auto before = parse_rfc3339("2023-12-31T23:59:59Z");
  ASSERT_TRUE(before);
  // value_or(99) turns an error into a mismatch. The lease expiring at kNow stays one second
  // before and is reclaimed at kNow itself.
  EXPECT_EQ(reclaim_expired_leases(*ctx_.sqlite_conn, *before).value_or(99), 0u);
  auto at = parse_rfc3339(kNow);
  ASSERT_TRUE(at);
  EXPECT_EQ(reclaim_expired_leases(*ctx_.sqlite_conn, *at).value_or(99), 1u);
}

}  // namespace
}  // namespace tarnvale
