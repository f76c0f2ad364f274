// Eight engines, each with its own connection to one file, take and give
// back slots of a three-slot limit from eight threads. Whatever calls fail
// with SQLite's busy text, the limit is never over-granted and ends empty.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffi/context.h"
#include "ffi/dispatchers.h"
#include "json/json.h"
#include "sqlite/sqlite.h"
#include "support/fixture.h"

namespace tarnvale {
namespace {

// One engine, one connection and one worker thread per index, all on the same database file.
constexpr int kThreads = 8;
// This must equal the "limit":3 sent to gcl_upsert below, because both peaks the test records are
// checked against it.
constexpr int64_t kSlots = 3;
constexpr int kGrantsPerThread = 40;
// Each worker stops after kGrantsPerThread grants or at this deadline, whichever comes first, so
// busy answers can leave the total below 8 × 40 without failing the test.
constexpr auto kTimeBudget = std::chrono::seconds(4);

std::unique_ptr<EngineContext> bound_engine(const std::string& db) {
  auto ctx = std::make_unique<EngineContext>();
  auto conn = sqlite::Connection::open(db);
  if (!conn) return nullptr;
  if (!conn->exec("PRAGMA journal_mode=WAL;")) return nullptr;
  ctx->sqlite_conn = std::move(*conn);
  return ctx;
}

// A payload that does not parse comes back as an ordinary error text, so a worker counts it as a
// non-busy failure.
Result<json::Value> call(EngineContext& ctx, std::string_view op, std::string_view payload) {
  auto p = json::parse(payload);
  if (!p) return Err(p.error());
  return dispatch_gcl_op(ctx, op, *p);
}

// An exact match on SQLite's text for SQLITE_BUSY; any other error text is recorded as a failure.
bool is_busy(const std::string& text) { return text == "database is locked"; }

TEST(GclContention, ActiveSlotsNeverExceedTheLimit) {
  tarnvale_test::TempDir dir;
  const std::string db = dir.file("shared.db");
  std::vector<std::unique_ptr<EngineContext>> engines;
  for (int i = 0; i < kThreads; ++i) {
    engines.push_back(bound_engine(db));
    ASSERT_TRUE(engines.back());
  }
  ASSERT_TRUE(call(*engines[0], "gcl_upsert", "{\"name\":\"pool\",\"limit\":3}"));

  // The test's own count of slots between a granted acquire and the decrement just before its
  // release, kept apart from the database.
  std::atomic<int64_t> held{0};
  std::atomic<int64_t> max_held{0};
  std::atomic<int64_t> max_seen_active{0};
  std::atomic<int> grants{0};
  // Only reported as a property at the end, never asserted, since the number of busy answers
  // depends on timing.
  std::atomic<int> busy_answers{0};
  // Workers append under this mutex, and the main thread reports the collected texts only after
  // every thread has joined.
  std::mutex failures_mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string text) {
    std::lock_guard<std::mutex> lock(failures_mu);
    failures.push_back(std::move(text));
  };
  const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;

  auto worker = [&](int t) {
    EngineContext& ctx = *engines[t];
    // Each thread holds as "w<t>", for example "w3" for thread 3, so every lease row shows which
    // worker took it.
    const std::string acquire =
        "{\"names\":\"pool\",\"holder_id\":\"w" + std::to_string(t) + "\"}";
    int mine = 0;
    while (mine < kGrantsPerThread && std::chrono::steady_clock::now() < deadline) {
      auto reply = call(ctx, "gcl_acquire", acquire);
      // A busy or failed acquire is retried at once and does not count toward this worker's
      // grants.
      if (!reply) {
        if (is_busy(reply.error())) ++busy_answers; else fail("acquire: " + reply.error());
        continue;
      }
      const std::string status = *reply->find("status")->as_string();
      if (status == "would_block") {
        std::this_thread::yield();
        continue;
      }
      // Any status other than acquired or would_block, such as bypassed or denied, ends this
      // worker after it is recorded.
      if (status != "acquired") {
        fail("acquire status " + status);
        return;
      }
      ++mine;
      ++grants;
      // The loop raises max_held to now_held unless another thread has already stored a larger
      // value; compare_exchange_weak reloads m each time it fails.
      int64_t now_held = ++held;
      for (int64_t m = max_held; now_held > m && !max_held.compare_exchange_weak(m, now_held);) {
      }

      // Reads active_slots as the database holds it while this slot is held; a busy answer here is
      // counted and the read is skipped.
      auto got = call(ctx, "gcl_get", "{\"name\":\"pool\"}");
      if (got) {
        int64_t active = static_cast<int64_t>(*got->find("limit")->find("active_slots")->as_u64());
        for (int64_t m = max_seen_active;
             active > m && !max_seen_active.compare_exchange_weak(m, active);) {
        }
      } else if (is_busy(got.error())) {
        ++busy_answers;
      } else {
        fail("get: " + got.error());
      }

      // Hold the slot a moment so that the others press against the limit.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // An acquire for one name yields exactly one lease, so only the first id needs releasing.
      const std::string lease_id =
          *(*reply->find("lease_ids")->as_array())[0].as_string();
      // The count drops before the database frees the slot, so a slot freed in the database is
      // never still in held. Decrementing after the release would let another thread's grant raise
      // held to 4 for a moment.
      --held;
      // A failed release rolled back whole, so it is simply repeated.
      for (;;) {
        auto released = call(ctx, "gcl_release", "{\"lease_ids\":\"" + lease_id + "\"}");
        if (released) {
          if (json::write(*released) != "{\"ok\":true,\"released\":1}") {
            fail("release: " + json::write(*released));
          }
          break;
        }
        // A non-busy failure ends the worker with its lease still in place, which then also fails
        // the final checks that the limit and the lease table are empty.
        if (!is_busy(released.error())) {
          fail("release: " + released.error());
          return;
        }
        ++busy_answers;
      }
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();

  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(grants.load(), 0);
  EXPECT_LE(max_held.load(), kSlots);
  EXPECT_LE(max_seen_active.load(), kSlots);
  // Every call that failed with the busy text must still have ended its transaction on that
  // connection.
  for (auto& ctx : engines) EXPECT_FALSE(ctx->sqlite_conn->in_transaction());

  // After all releases the limit must read zero active slots, and no lease row may remain.
  auto end = call(*engines[0], "gcl_get", "{\"name\":\"pool\"}");
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(json::write(*end->find("limit")->find("active_slots")), "0");
  auto leases = tarnvale_test::query_strings(db, "SELECT count(*) FROM concurrency_leases");
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0][0].value_or(""), "0");
  RecordProperty("grants", grants.load());
  RecordProperty("busy_answers", busy_answers.load());
  RecordProperty("max_held", static_cast<int>(max_held.load()));
  RecordProperty("max_seen_active", static_cast<int>(max_seen_active.load()));
}

}  // namespace
}  // namespace tarnvale
