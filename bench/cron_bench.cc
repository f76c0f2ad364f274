// Reading cron expressions and finding their next occurrence, for typical
// schedules and for the searches that visit the most days.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iterator>

#include "cron/cron.h"

namespace tarnvale {
namespace {

// A benchmark input: label is attached to each result through SetLabel, and expr is the cron text
// that gets parsed.
struct Case {
  const char* label;
  const char* expr;
};

const Case kCases[] = {
    {"every_second", "* * * * * *"},
    {"daily_0930", "0 30 9 * * *"},
    {"weekdays_noon", "0 0 12 * * MON-FRI"},
    {"every_15s_list", "*/15 0,30 8-18 ? JAN-MAR,OCT-DEC MON,WED,FRI"},
    {"weekly", "@weekly"},
    {"friday_13th", "0 0 0 13 * 6"},
    {"feb29_monday", "0 0 0 29 2 MON"},
    {"last_second_2100", "59 59 23 31 12 * 2100"},
    {"never_feb31", "0 0 0 31 2 *"},
    {"never_feb29_2100", "0 0 0 29 2 * 2100"},
};

// 2025-01-01T10:15:30.25Z, and 1970-01-01 for the longest walks.
constexpr UtcTime kAfter{1735726530, 250'000'000};
constexpr UtcTime kEpoch{0, 0};

// Labels starting with never, plus feb29_monday and last_second_2100, search from 1970-01-01; e.g.
// never_feb31 gets kEpoch while daily_0930 gets kAfter.
UtcTime after_for(const Case& c) {
  const std::string_view label = c.label;
  return label.starts_with("never") || label == "feb29_monday" || label == "last_second_2100"
             ? kEpoch
             : kAfter;
}

void BM_Parse(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  state.SetLabel(c.label);
  for (auto _ : state) {
    auto s = parse_cron_schedule(c.expr);
    benchmark::DoNotOptimize(s);
  }
}

void BM_Next(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  state.SetLabel(c.label);
  auto schedule = parse_cron_schedule(c.expr);
  // An expression that fails to parse aborts the whole binary instead of timing nothing.
  if (!schedule) std::abort();
  const UtcTime after = after_for(c);
  for (auto _ : state) {
    auto next = next_cron_occurrence(*schedule, after);
    benchmark::DoNotOptimize(next);
  }
}

// Times parse and search together in each iteration, from the same start as BM_Next.
void BM_ParseAndNext(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  state.SetLabel(c.label);
  const UtcTime after = after_for(c);
  for (auto _ : state) {
    auto schedule = parse_cron_schedule(c.expr);
    auto next = next_cron_occurrence(*schedule, after);
    benchmark::DoNotOptimize(next);
  }
}

// Uses one fixed expression instead of kCases, so it is registered without a range.
void BM_ParseError(benchmark::State& state) {
  for (auto _ : state) {
    auto s = parse_cron_schedule("0 0 0 1 1 MON,x");
    benchmark::DoNotOptimize(s);
  }
}

// std::size follows kCases, so adding a case adds a run to each ranged benchmark.
constexpr int kCount = static_cast<int>(std::size(kCases));

// DenseRange makes one run per index 0 to kCount-1, which state.range(0) reads back.
BENCHMARK(BM_Parse)->DenseRange(0, kCount - 1);
BENCHMARK(BM_Next)->DenseRange(0, kCount - 1);
BENCHMARK(BM_ParseAndNext)->DenseRange(0, kCount - 1);
BENCHMARK(BM_ParseError);

}  // namespace
}  // namespace tarnvale

BENCHMARK_MAIN();
