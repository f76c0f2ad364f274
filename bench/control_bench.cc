// Round trips through tarnvale_control on in-memory engines, against a
// floor in the same binary: a loop that reads the same payload in one pass,
// updates plain hash maps and a flat token set and mallocs its reply.
//
// Every case runs on 1 thread and on 8 threads with one engine per thread;
// the per-core rate of the 8-thread run is items_per_second / 8.
// BM_SetFlowStateSmallEngine and BM_SetFlowStateLargeEngine compare an
// engine kept small with one that takes 1e6 transitions.
//
// Targets: applied and duplicate transitions of flows and tasks and
// "register_task" at least 1M/s on one thread, and at least 0.8x that per
// core on 8 threads; the large engine at least 0.8x the small one. Compare
// medians of interleaved rounds:
//   control_bench --benchmark_repetitions=7
//       --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/token_set.h"
#include "tarnvale.h"
#include "uuid/uuid.h"

namespace {

constexpr char kFlow[] = "6f1c2b1e-8c3b-4a8e-9d55-0b5a1f6f1c01";
constexpr char kTask[] = "7a2d3c4f-1b2c-4d3e-8f40-5a6b7c8d9e02";

// A set_flow_state / set_task_state payload whose token ends in 12 hex
// digits we rewrite.
struct TokenPayload {
  std::string text;
  size_t token_tail = 0;

  TokenPayload(bool task, const char* to_state) {
    text = std::string(task ? "{\"task_run_id\":\"" : "{\"run_id\":\"") + (task ? kTask : kFlow) +
           "\",\"to_state\":\"" + to_state +
           "\",\"transition_token\":\"00000000-0000-4000-8000-000000000000\","
           "\"transition_kind\":\"bench\"}";
    token_tail = text.find("000000000000\",\"transition_kind");
  }
  void set_token(uint64_t n) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 11; i >= 0; --i, n >>= 4) text[token_tail + i] = kHex[n & 15];
  }
};

const std::string& task_payload() {
  static const std::string payload = std::string("{\"id\":\"") + kTask + "\",\"flow_run_id\":\"" +
                                     kFlow +
                                     "\",\"task_key\":\"extract\",\"state\":\"RUNNING\","
                                     "\"version\":0}";
  return payload;
}

// A new engine holding one RUNNING flow run and one RUNNING task run.
uint64_t new_engine() {
  uint64_t h = tarnvale_engine_new();
  std::string flow = std::string("{\"id\":\"") + kFlow +
                     "\",\"name\":\"f\",\"state\":\"RUNNING\",\"version\":0}";
  tarnvale_free_string(tarnvale_control(h, "register_flow", flow.c_str()));
  tarnvale_free_string(tarnvale_control(h, "register_task", task_payload().c_str()));
  return h;
}

// Moves the run between RUNNING and PAUSED with a fresh token per call.
struct Toggle {
  const char* op;
  TokenPayload pause, resume;
  uint64_t n;

  Toggle(bool task, uint64_t first)
      : op(task ? "set_task_state" : "set_flow_state"),
        pause(task, "PAUSED"),
        resume(task, "RUNNING"),
        n(first) {}
  char* step(uint64_t h) {
    TokenPayload& p = (n & 1) ? resume : pause;
    p.set_token(++n);
    return tarnvale_control(h, op, p.text.c_str());
  }
};

void applied(benchmark::State& state, bool task) {
  uint64_t h = new_engine();
  // Distinct token ranges per thread; tokens never repeat.
  Toggle toggle(task, static_cast<uint64_t>(state.thread_index()) << 40);
  for (auto _ : state) {
    char* reply = toggle.step(h);
    benchmark::DoNotOptimize(reply);
    tarnvale_free_string(reply);
  }
  state.SetItemsProcessed(state.iterations());
  tarnvale_engine_free(h);
}

void duplicate(benchmark::State& state, bool task) {
  uint64_t h = new_engine();
  TokenPayload pause(task, "PAUSED");
  pause.set_token(1);
  const char* op = task ? "set_task_state" : "set_flow_state";
  tarnvale_free_string(tarnvale_control(h, op, pause.text.c_str()));
  for (auto _ : state) {
    char* reply = tarnvale_control(h, op, pause.text.c_str());
    benchmark::DoNotOptimize(reply);
    tarnvale_free_string(reply);
  }
  state.SetItemsProcessed(state.iterations());
  tarnvale_engine_free(h);
}

void BM_SetFlowStateApplied(benchmark::State& state) { applied(state, false); }
void BM_SetTaskStateApplied(benchmark::State& state) { applied(state, true); }
void BM_SetFlowStateDuplicate(benchmark::State& state) { duplicate(state, false); }
void BM_SetTaskStateDuplicate(benchmark::State& state) { duplicate(state, true); }

void BM_RegisterTask(benchmark::State& state) {
  uint64_t h = tarnvale_engine_new();
  for (auto _ : state) {
    char* reply = tarnvale_control(h, "register_task", task_payload().c_str());
    benchmark::DoNotOptimize(reply);
    tarnvale_free_string(reply);
  }
  state.SetItemsProcessed(state.iterations());
  tarnvale_engine_free(h);
}

// The engine is replaced every 4096 transitions, so its token set and log
// stay in cache.
void BM_SetFlowStateSmallEngine(benchmark::State& state) {
  uint64_t h = new_engine();
  Toggle toggle(false, 0);
  for (auto _ : state) {
    if ((toggle.n & 4095) == 4095) {
      state.PauseTiming();
      tarnvale_engine_free(h);
      h = new_engine();
      state.ResumeTiming();
    }
    char* reply = toggle.step(h);
    benchmark::DoNotOptimize(reply);
    tarnvale_free_string(reply);
  }
  state.SetItemsProcessed(state.iterations());
  tarnvale_engine_free(h);
}

// Heap bytes in use, mmapped blocks included.
size_t heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// One fresh engine takes 1e6 transitions, growth of its token set and log
// included; bytes_per_transition is what the engine holds for each.
void BM_SetFlowStateLargeEngine(benchmark::State& state) {
  uint64_t h = new_engine();
  size_t before = heap_in_use();
  Toggle toggle(false, 0);
  for (auto _ : state) {
    char* reply = toggle.step(h);
    benchmark::DoNotOptimize(reply);
    tarnvale_free_string(reply);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_transition"] =
      static_cast<double>(heap_in_use() - before) / static_cast<double>(state.iterations());
  tarnvale_engine_free(h);  // after the timed loop
}

// ---------------------------------------------------------------- floor

// The value of "key":"..." in a flat payload; the floor trusts its input.
std::string_view string_member(std::string_view payload, std::string_view key) {
  size_t at = payload.find(key);
  size_t start = at + key.size() + 3;  // past `":"`
  return payload.substr(start, payload.find('"', start) - start);
}

struct FloorRun {
  uint64_t version = 0;
  int state = 0;
};

struct FloorEngine {
  std::unordered_map<tarnvale::Uuid, FloorRun, tarnvale::UuidHash> runs;
  tarnvale::TokenSet tokens;
};

char* floor_step(FloorEngine& engine, std::string_view payload) {
  auto run_id = tarnvale::parse_uuid(string_member(payload, "run_id"));
  auto token = tarnvale::parse_uuid(string_member(payload, "transition_token"));
  std::string_view to = string_member(payload, "to_state");
  FloorRun& run = engine.runs[*run_id];
  bool fresh = engine.tokens.insert(*token);
  if (fresh) {
    run.state = to == "PAUSED" ? 3 : 2;
    ++run.version;
  }
  char* reply = static_cast<char*>(std::malloc(96));
  std::snprintf(reply, 96, "{\"current_state\":\"%s\",\"ok\":true,\"status\":\"%s\",\"version\":%llu}",
                run.state == 3 ? "PAUSED" : "RUNNING", fresh ? "applied" : "duplicate",
                static_cast<unsigned long long>(run.version));
  return reply;
}

void BM_FloorApplied(benchmark::State& state) {
  FloorEngine engine;
  Toggle toggle(false, static_cast<uint64_t>(state.thread_index()) << 40);
  for (auto _ : state) {
    TokenPayload& p = (toggle.n & 1) ? toggle.resume : toggle.pause;
    p.set_token(++toggle.n);
    char* reply = floor_step(engine, p.text);
    benchmark::DoNotOptimize(reply);
    std::free(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FloorApplied)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SetFlowStateApplied)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SetTaskStateApplied)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SetFlowStateDuplicate)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SetTaskStateDuplicate)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RegisterTask)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SetFlowStateSmallEngine)->Iterations(1000000)->UseRealTime();
BENCHMARK(BM_SetFlowStateLargeEngine)->Iterations(1000000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
