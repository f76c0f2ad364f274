// A limit's life through the C exports: two engines bound to one file share
// limits and leases; replies and error envelopes arrive as exact texts.
#include <gtest/gtest.h>

#include <string>

#include "ffi/ffi_support.h"
#include "support/fixture.h"

namespace {

using tarnvale_test::dispatch_error;
using tarnvale_test::Engine;

// Drives the gcl operations through engines bound with bind_db and compares replies as exact
// texts. Two engines share one SQLite file, so a limit one creates and a lease the other is
// granted are seen by both. field_after returns the first quoted string after a key, or empty when
// absent. The tests use it to read generated ids and splice them into expected texts. The second
// test checks refusals before and after binding, most in the dispatch envelope.
std::string field_after(const std::string& text, const std::string& key) {
  // The string value that follows "key":" in a reply.
  const std::string marker = "\"" + key + "\":\"";
  size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return text.substr(at, text.find('"', at) - at);
}

TEST(GclLifecycle, TwoEnginesShareOneFile) {
  tarnvale_test::TempDir dir;
  const std::string bind = "{\"db_path\":\"" + dir.file("gcl.db") + "\"}";
  Engine a, b;
  ASSERT_EQ(a("bind_db", bind), "{\"backend\":\"sqlite\",\"ok\":true}");
  ASSERT_EQ(b("bind_db", bind), "{\"backend\":\"sqlite\",\"ok\":true}");

  std::string created = a("gcl_upsert", "{\"name\":\"q\",\"limit\":1,"
                                        "\"now\":\"2024-01-01T00:00:00Z\"}");
  // The id is generated, so only the length of the one read back is checked.
  const std::string id = field_after(created, "id");
  ASSERT_EQ(id.size(), 36u) << created;

  std::string granted = b("gcl_acquire", "{\"names\":\"q\",\"lease_duration\":10,"
                                         "\"now\":\"2024-01-01T00:00:00Z\"}");
  const std::string lease = field_after(granted, "lease_id");
  EXPECT_EQ(granted, "{\"lease_ids\":[\"" + lease +
                         "\"],\"leases\":[{\"expires_at\":\"2024-01-01T00:00:10+00:00\","
                         "\"lease_id\":\"" + lease + "\",\"limit_id\":\"" + id +
                         "\",\"mode\":\"concurrency\",\"name\":\"q\",\"occupy\":1}],"
                         "\"ok\":true,\"status\":\"acquired\"}");
  // At 00:00:09 the lease granted at 00:00:00 for 10 seconds still holds the one unit of limit 1,
  // so engine a must wait.
  EXPECT_EQ(a("gcl_acquire", "{\"names\":\"q\",\"now\":\"2024-01-01T00:00:09Z\"}"),
            "{\"lease_ids\":[],\"leases\":[],\"name\":\"q\",\"ok\":true,"
            "\"status\":\"would_block\"}");
  // Renewal counts from now, so 20 seconds from 00:00:00 moves expiry to 00:00:20, past the
  // 00:00:19 reclaim.
  EXPECT_EQ(a("gcl_renew", "{\"lease_ids\":\"" + lease + "\",\"lease_duration\":20,"
                           "\"now\":\"2024-01-01T00:00:00Z\"}"),
            "{\"expires_at\":\"2024-01-01T00:00:20+00:00\",\"ok\":true,\"renewed\":1}");
  EXPECT_EQ(b("gcl_reclaim_expired", "{\"now\":\"2024-01-01T00:00:19Z\"}"),
            "{\"ok\":true,\"reclaimed\":0}");
  // An expiry equal to now counts as expired.
  EXPECT_EQ(b("gcl_reclaim_expired", "{\"now\":\"2024-01-01T00:00:20Z\"}"),
            "{\"ok\":true,\"reclaimed\":1}");
  // The lease was already reclaimed, so nothing is left to release.
  EXPECT_EQ(a("gcl_release", "{\"lease_ids\":\"" + lease + "\"}"),
            "{\"ok\":true,\"released\":0}");
  EXPECT_EQ(a("gcl_delete", "{\"name\":\"q\"}"), "{\"deleted\":true,\"ok\":true}");
  EXPECT_EQ(b("gcl_list", ""), "{\"limits\":[],\"ok\":true}");
}

TEST(GclLifecycle, ErrorTextsArriveInTheDispatchEnvelope) {
  tarnvale_test::TempDir dir;
  Engine e;
  EXPECT_EQ(e("gcl_acquire", "{}"), dispatch_error("gcl_acquire requires bind_db"));
  ASSERT_EQ(e("bind_db", "{\"db_path\":\"" + dir.file("gcl.db") + "\"}"),
            "{\"backend\":\"sqlite\",\"ok\":true}");
  EXPECT_EQ(e("gcl_acquire", "{\"names\":\"q\",\"occupy\":0}"),
            dispatch_error("occupy must be > 0"));
  // An array payload is read as lacking the name rather than rejected as malformed.
  EXPECT_EQ(e("gcl_get", "[]"), dispatch_error("missing name"));
  EXPECT_EQ(e("gcl_acquire", "{\"names\":\"q\",\"strict\":true}"),
            "{\"error\":{\"code\":\"missing_limit\",\"name\":\"q\"},\"ok\":false,"
            "\"status\":\"missing\"}");
}

}  // namespace
