// What the alert log costs: one rule call with its entry, the heap that each
// stored entry takes, and saving a store of a million entries.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "alertlog/alertlog.h"
#include "checks/rules.h"
#include "console/console.h"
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

// The rule, the entry and the verdict with its record, written to /dev/null.
void rule_call(benchmark::State& state) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Output output(null, null);
  AlertStore alerts;
  for (auto _ : state) {
    const Outcome& yellow = memory_outcome({72.4});
    alerts.append(yellow.severity, yellow.component, std::time(nullptr));
    show_outcome(output, yellow, true);
    (void)output.flush();
  }
  ::close(null);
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
    (void)filealerts(alerts, Component::memory, [](auto) { return true; });
    if (alerts.size() != 0) state.SkipWithError("the save failed");
  }
}
BENCHMARK(filealerts_million_entries)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quorvel
