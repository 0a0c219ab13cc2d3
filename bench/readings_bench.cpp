// What one cycle costs: parsing saved kernel text, and each whole reading
// (open, read, parse, compute) on this machine.
#include <benchmark/benchmark.h>

#include <string>

#include "checks/linux/kernel_text.h"
#include "checks/readings.h"
#include "support/file_text.h"

namespace quorvel {
namespace {

using testing::file_text;

// Times the parsers apart from the full readings. The three parser benchmarks load their saved
// text before the loop, so file access stays out of the timing, while the other four call the
// reading itself on every pass. DoNotOptimize keeps the compiler from dropping a result that
// nothing uses.
void parse_proc_stat_text(benchmark::State& state) {
  const std::string text = file_text(QUORVEL_FIXTURES "/proc_stat/normal.after");
  for (auto _ : state) benchmark::DoNotOptimize(parse_proc_stat(text));
}
BENCHMARK(parse_proc_stat_text);

void parse_meminfo_text(benchmark::State& state) {
  const std::string text = file_text(QUORVEL_FIXTURES "/meminfo/normal.txt");
  for (auto _ : state) benchmark::DoNotOptimize(parse_meminfo(text));
}
BENCHMARK(parse_meminfo_text);

void parse_net_dev_text(benchmark::State& state) {
  const std::string text = file_text(QUORVEL_FIXTURES "/net_dev/normal.txt");
  for (auto _ : state) benchmark::DoNotOptimize(parse_net_dev(text));
}
BENCHMARK(parse_net_dev_text);

// Takes one sample per pass; a busy share needs two, so none is computed here.
void cpu_sample(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_cpu_times());
}
BENCHMARK(cpu_sample);

void memory_reading(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(memory_usage());
}
BENCHMARK(memory_reading);

void disk_reading(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(disk_usage());
}
BENCHMARK(disk_reading);

// Differs from parse_net_dev_text by more than file access: the live interface list may be longer
// or shorter than the saved one.
void network_reading(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(network_usage());
}
BENCHMARK(network_reading);

}  // namespace
}  // namespace quorvel
