#include "engine/run_engine.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <new>

// Large token tables come from aligned_alloc; this one can be told to fail,
// standing in for a machine that runs out of memory.
namespace {
std::atomic<bool> g_refuse_aligned{false};
}  // namespace

extern "C" void* aligned_alloc(size_t alignment, size_t size) {
  if (g_refuse_aligned.load()) return nullptr;
  return memalign(alignment, size);
}

namespace tarnvale {
namespace {

Uuid token(uint32_t n) {
  Uuid u{};
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  for (int i = 0; i < 4; ++i) u.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return u;
}

SetStateRequest to(const Uuid& run, RunState state, uint32_t n) {
  return SetStateRequest{run, state, std::nullopt, token(n), "k"};
}

// A transition whose token table cannot grow fails as a whole: the run,
// the log and the tokens stay as they were, a retry of an earlier token is
// still a duplicate, and the same transition succeeds once memory is back.
TEST(RunEngine, FailedGrowthLeavesTheEngineAsItWas) {
  RunEngine engine;
  FlowRun flow;
  flow.id = new_uuid_v4();
  flow.state = RunState::kRunning;
  upsert_flow(engine, flow);

  // 57,344 tokens fill 65,536 slots to 7/8; the next one needs a table
  // whose slots take the huge-page path.
  uint32_t n = 1;
  for (; n <= 57344; ++n) {
    RunState next = (n % 2 == 1) ? RunState::kPaused : RunState::kRunning;
    ASSERT_TRUE(apply_flow_transition(engine, to(flow.id, next, n)).has_value());
  }
  const FlowRun before = engine.flows_by_id.at(flow.id);
  const size_t log_size = engine.transition_log.size();

  g_refuse_aligned = true;
  EXPECT_THROW((void)apply_flow_transition(engine, to(flow.id, RunState::kPaused, n)),
               std::bad_alloc);
  g_refuse_aligned = false;

  const FlowRun& after = engine.flows_by_id.at(flow.id);
  EXPECT_EQ(after.state, before.state);
  EXPECT_EQ(after.version, before.version);
  EXPECT_EQ(engine.transition_log.size(), log_size);
  EXPECT_EQ(engine.applied_tokens.size(), 57344u);
  EXPECT_FALSE(engine.applied_tokens.contains(token(n)));

  auto replay = apply_flow_transition(engine, to(flow.id, RunState::kPaused, 1));
  ASSERT_TRUE(replay.has_value());
  EXPECT_TRUE(replay->duplicate);

  auto retried = apply_flow_transition(engine, to(flow.id, RunState::kPaused, n));
  ASSERT_TRUE(retried.has_value());
  EXPECT_FALSE(retried->duplicate);
  EXPECT_EQ(retried->version, before.version + 1);
  EXPECT_EQ(engine.transition_log.size(), log_size + 1);
  EXPECT_EQ(engine.transition_log[log_size].to_state, RunState::kPaused);
}

}  // namespace
}  // namespace tarnvale
