// The scheduler registry and thread frame, driven through the exports of the
// core (linked directly, so a test can reach an engine's lock).
#include "deployment_ops/scheduler.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "ffi/mod.h"
#include "tarnvale.h"

namespace tarnvale {
namespace {

using namespace std::chrono_literals;

// Runs `call` on a thread of its own. A call that hangs is left behind, so
// the test fails instead of hanging with it.
std::future<void> in_background(std::function<void()> call) {
  std::packaged_task<void()> task(std::move(call));
  std::future<void> done = task.get_future();
  std::thread(std::move(task)).detach();
  return done;
}

bool returned_within(std::future<void>& done, std::chrono::milliseconds bound) {
  return done.wait_for(bound) == std::future_status::ready;
}

// A "<key>" line of /proc/self/status as a number (kB for sizes).
long process_status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  ADD_FAILURE() << "no " << key << " in /proc/self/status";
  return -1;
}

// Waits (up to 10 s) until the process is back to `threads` threads.
bool threads_back_to(long threads) {
  for (int i = 0; i < 1000; ++i) {
    if (process_status("Threads") <= threads) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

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
  auto signals = std::make_shared<SchedulerSignals>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([signals, done] {
    deployment_scheduler_loop(signals, UINT64_MAX, 999999999, 1);
    done->store(true);
  }).detach();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done->load());
}

// Each way to end a scheduler asleep in the longest interval returns at once,
// and freeing another engine, which takes SCHEDULERS too, is not held up
// meanwhile.
TEST(Scheduler, EndingALongSleepIsPrompt) {
  struct Case {
    const char* name;
    void (*end)(uint64_t handle);
  };
  const Case cases[] = {
      {"stop", [](uint64_t h) { tarnvale_deployment_scheduler_stop(h); }},
      {"free", [](uint64_t h) { tarnvale_engine_free(h); }},
      {"restart", [](uint64_t h) { (void)tarnvale_deployment_scheduler_start(h, 50, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t h = tarnvale_engine_new();
    uint64_t other = tarnvale_engine_new();
    ASSERT_TRUE(tarnvale_deployment_scheduler_start(h, UINT64_MAX, 1));
    std::this_thread::sleep_for(50ms);  // asleep by now
    std::future<void> ended = in_background([end = c.end, h] { end(h); });
    std::this_thread::sleep_for(50ms);
    std::future<void> freed = in_background([other] { tarnvale_engine_free(other); });
    bool ended_in_time = returned_within(ended, 5s);
    bool freed_in_time = returned_within(freed, 5s);
    EXPECT_TRUE(ended_in_time);
    EXPECT_TRUE(freed_in_time);
    if (!ended_in_time || !freed_in_time) return;  // the next case would hang too
    tarnvale_engine_free(h);
  }
}

// Stops raised at moments from right after the start to well into the
// sleep, some while the thread is still on its way to sleep: each ends it.
TEST(Scheduler, StopAtAnyMomentIsPrompt) {
  uint64_t h = tarnvale_engine_new();
  std::future<void> done = in_background([h] {
    for (int i = 0; i < 200; ++i) {
      (void)tarnvale_deployment_scheduler_start(h, UINT64_MAX, 1);
      std::this_thread::sleep_for(std::chrono::microseconds(10 * i));
      tarnvale_deployment_scheduler_stop(h);
    }
  });
  ASSERT_TRUE(returned_within(done, 10s));
  tarnvale_engine_free(h);
}

// Schedulers for handles that are not registered end at their first cycle;
// their threads must not stay mapped until a stop of the same handle.
TEST(Scheduler, EndedThreadsAreReclaimed) {
  constexpr uint64_t kCount = 200;
  constexpr uint64_t kWarmUp = 7'000'000'000;  // never issued in a test
  constexpr uint64_t kMeasured = 8'000'000'000;
  // The allocator may give each new thread an arena of its own, reserving
  // 64 MB of address space apiece; how many depends on how the threads
  // overlap, so on the machine's load. Capped, only thread stacks remain.
  mallopt(M_ARENA_MAX, 1);
  const long threads = process_status("Threads");
  auto start_all = [](uint64_t first) {
    for (uint64_t h = first; h < first + kCount; ++h) {
      ASSERT_TRUE(tarnvale_deployment_scheduler_start(h, 50, 1));
    }
  };
  auto stop_all = [](uint64_t first) {
    for (uint64_t h = first; h < first + kCount; ++h) tarnvale_deployment_scheduler_stop(h);
  };

  // A first round, stopped one by one, lets the allocator set up what it
  // keeps per thread for good, so the measured round sees thread stacks.
  start_all(kWarmUp);
  ASSERT_TRUE(threads_back_to(threads));
  stop_all(kWarmUp);
  const long before_kb = process_status("VmSize");

  start_all(kMeasured);
  ASSERT_TRUE(threads_back_to(threads));
  tarnvale_deployment_scheduler_stop(kMeasured - 1);  // any later use of SCHEDULERS
  const long grown_kb = process_status("VmSize") - before_kb;
  EXPECT_LT(grown_kb, 256 * 1024) << "address space grew by " << grown_kb << " kB";
  stop_all(kMeasured);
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
