// What the alert log costs: one rule call with its entry, the heap that each
// stored entry takes, and saving a store of a million entries.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "alertlog/alertlog.h"
#include "checks/rules.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

constexpr int kMillion = 1'000'000;

// An all-components run stores four entries a cycle, one cycle in two seconds.
void fill(AlertStore& alerts, int entries) {
  const std::time_t start = std::time(nullptr);
  for (int i = 0; i < entries; ++i) {
    alerts.append(kSeverities[static_cast<std::size_t>(i / 4 % 3)],
                  kComponents[static_cast<std::size_t>(i % 4)], start + i / 2);
  }
}

void rule_call(benchmark::State& state) {
  std::FILE* null = std::fopen("/dev/null", "w");
  AlertStore alerts;
  RuleSink sink{alerts, null, null, true};
  const Outcome& yellow = outcome_for(Component::memory, Severity::yellow);
  for (auto _ : state) report(yellow, sink);
  std::fclose(null);
}
BENCHMARK(rule_call);

// Heap growth over a million appends, as malloc counts it.
void store_million_entries(benchmark::State& state) {
  double bytes = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    AlertStore alerts;
    fill(alerts, kMillion);
    bytes = static_cast<double>(mallinfo2().uordblks - before);
    benchmark::DoNotOptimize(alerts.size());
  }
  state.counters["bytes_per_entry"] = bytes / kMillion;
}
BENCHMARK(store_million_entries)->Unit(benchmark::kMillisecond)->Iterations(3);

// A million entries of one component, saved below a scratch home folder.
void filealerts_million_entries(benchmark::State& state) {
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    AlertStore alerts;
    for (int i = 0; i < kMillion; ++i) {
      alerts.append(kSeverities[static_cast<std::size_t>(i % 3)], Component::memory,
                    std::time(nullptr) + i);
    }
    std::filesystem::remove_all(home.path() / "Desktop");
    state.ResumeTiming();
    filealerts(alerts, Component::memory, stderr);
    if (alerts.size() != 0) state.SkipWithError("the save failed");
  }
}
BENCHMARK(filealerts_million_entries)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quorvel
