// Round trips through tarnvale_control on in-memory engines.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tarnvale.h"

namespace {

constexpr char kFlow[] = "6f1c2b1e-8c3b-4a8e-9d55-0b5a1f6f1c01";

// A set_flow_state payload whose token ends in 12 hex digits we rewrite.
struct TokenPayload {
  std::string text;
  size_t token_tail = 0;

  explicit TokenPayload(const char* to_state) {
    text = std::string("{\"run_id\":\"") + kFlow + "\",\"to_state\":\"" + to_state +
           "\",\"transition_token\":\"00000000-0000-4000-8000-000000000000\","
           "\"transition_kind\":\"bench\"}";
    token_tail = text.find("000000000000\",\"transition_kind");
  }
  void set_token(uint64_t n) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 11; i >= 0; --i, n >>= 4) text[token_tail + i] = kHex[n & 15];
  }
};

uint64_t new_engine_with_flow() {
  uint64_t h = tarnvale_engine_new();
  std::string flow = std::string("{\"id\":\"") + kFlow +
                     "\",\"name\":\"f\",\"state\":\"RUNNING\",\"version\":0}";
  tarnvale_free_string(tarnvale_control(h, "register_flow", flow.c_str()));
  return h;
}

void BM_SetFlowStateApplied(benchmark::State& state) {
  uint64_t h = new_engine_with_flow();
  TokenPayload pause("PAUSED"), resume("RUNNING");
  // Distinct token ranges per thread; tokens never repeat.
  uint64_t n = static_cast<uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) {
    TokenPayload& p = (n & 1) ? resume : pause;
    p.set_token(++n);
    char* reply = tarnvale_control(h, "set_flow_state", p.text.c_str());
    benchmark::DoNotOptimize(reply);
    tarnvale_free_string(reply);
  }
  state.SetItemsProcessed(state.iterations());
  tarnvale_engine_free(h);
}

void BM_SetFlowStateDuplicate(benchmark::State& state) {
  uint64_t h = new_engine_with_flow();
  TokenPayload pause("PAUSED");
  pause.set_token(1);
  tarnvale_free_string(tarnvale_control(h, "set_flow_state", pause.text.c_str()));
  for (auto _ : state) {
    char* reply = tarnvale_control(h, "set_flow_state", pause.text.c_str());
    benchmark::DoNotOptimize(reply);
    tarnvale_free_string(reply);
  }
  state.SetItemsProcessed(state.iterations());
  tarnvale_engine_free(h);
}

void BM_RegisterTask(benchmark::State& state) {
  uint64_t h = tarnvale_engine_new();
  std::string payload = std::string("{\"id\":\"7a2d3c4f-1b2c-4d3e-8f40-5a6b7c8d9e02\",") +
                        "\"flow_run_id\":\"" + kFlow +
                        "\",\"task_key\":\"extract\",\"state\":\"PENDING\",\"version\":0}";
  for (auto _ : state) {
    char* reply = tarnvale_control(h, "register_task", payload.c_str());
    benchmark::DoNotOptimize(reply);
    tarnvale_free_string(reply);
  }
  state.SetItemsProcessed(state.iterations());
  tarnvale_engine_free(h);
}

// One engine per thread: ->Threads(8) gives 8 threads on 8 engines.
BENCHMARK(BM_SetFlowStateApplied)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SetFlowStateDuplicate)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RegisterTask)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
