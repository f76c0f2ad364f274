// The scheduler registry and thread frame, driven through the exports of the
// core (linked directly, so a test can reach an engine's lock).
#include "deployment_ops/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ffi/mod.h"
#include "tarnvale.h"

namespace tarnvale {
namespace {

using namespace std::chrono_literals;

TEST(Scheduler, Clamps) {
  EXPECT_EQ(clamp_scheduler_interval(0), 50u);
  EXPECT_EQ(clamp_scheduler_interval(50), 50u);
  EXPECT_EQ(clamp_scheduler_interval(51), 51u);
  EXPECT_EQ(clamp_scheduler_interval(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(clamp_scheduler_stale(INT64_MIN), 1);
  EXPECT_EQ(clamp_scheduler_stale(0), 1);
  EXPECT_EQ(clamp_scheduler_stale(1), 1);
  EXPECT_EQ(clamp_scheduler_stale(2), 2);
}

TEST(Scheduler, StartAndStop) {
  EXPECT_FALSE(tarnvale_deployment_scheduler_start(0, 50, 1));
  // No scheduler: stop and free return at once.
  tarnvale_deployment_scheduler_stop(424242);
  tarnvale_engine_free(0);

  uint64_t h = tarnvale_engine_new();
  EXPECT_TRUE(tarnvale_deployment_scheduler_start(h, 0, 0));
  EXPECT_TRUE(tarnvale_deployment_scheduler_start(h, 60, 5));  // replaces the first
  std::this_thread::sleep_for(150ms);                           // a few cycles run
  char* reply = tarnvale_control(h, "register_flow", "{}");
  EXPECT_STREQ(reply, "{\"error\":{\"code\":\"dispatch\",\"message\":\"missing field `id`\"},\"ok\":false}");
  tarnvale_free_string(reply);
  tarnvale_engine_free(h);  // stops the scheduler too

  // An unregistered handle: the thread ends by itself at its first cycle,
  // and stop still finds and waits for it.
  EXPECT_TRUE(tarnvale_deployment_scheduler_start(987654321, 50, 1));
  std::this_thread::sleep_for(120ms);
  tarnvale_deployment_scheduler_stop(987654321);
}

TEST(Scheduler, HugeIntervalSleepsInsteadOfSpinning) {
  // If the interval overflowed into a zero sleep, the loop would find no
  // engine and end at once.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([flag, done] {
    deployment_scheduler_loop(flag, UINT64_MAX, 999999999, 1);
    done->store(true);
  }).detach();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done->load());
}

TEST(Scheduler, BrokenLockPoisonsOnlyThatEngine) {
  uint64_t h = tarnvale_engine_new();
  uint64_t other = tarnvale_engine_new();
  {
    auto engine = lookup_engine(h);
    ASSERT_TRUE(engine.has_value());
    std::lock_guard<std::mutex> hold((*engine)->lock);
    (*engine)->broken = true;
  }
  EXPECT_EQ(control_text(h, "register_flow", "{}"),
            R"({"ok":false,"error":{"code":"ffi","message":"engine context poisoned"}})");
  EXPECT_EQ(control_text(other, "nope", "{}"),
            R"({"error":{"code":"dispatch","message":"unknown control op: nope"},"ok":false})");
  // A scheduler started on it ends at its first cycle.
  EXPECT_TRUE(tarnvale_deployment_scheduler_start(h, 50, 1));
  std::this_thread::sleep_for(120ms);
  tarnvale_engine_free(h);
  EXPECT_EQ(control_text(h, "register_flow", "{}"),
            R"({"ok":false,"error":{"code":"ffi","message":"unknown engine handle )" +
                std::to_string(h) + R"("}})");
  tarnvale_engine_free(other);
}

}  // namespace
}  // namespace tarnvale
