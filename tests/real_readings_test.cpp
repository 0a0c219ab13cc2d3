// One smoke test on the machine's own readings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "checks/cpu_usage.h"
#include "checks/readings.h"

namespace quorvel {
namespace {

// One processor kept busy for the whole window must show: at least half
// of its share of all the machine's processors, whatever else runs.
TEST(RealReadings, ABusyProcessorShowsInTheCpuReading) {
  std::atomic<bool> spinning{true};
  std::thread spinner([&] {
    while (spinning) {
    }
  });
  const Result<double> cpu = cpu_usage([](std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
    return true;
  });
  spinning = false;
  spinner.join();
  ASSERT_TRUE(cpu) << cpu.error();
  const long processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GE(*cpu, 50.0 / static_cast<double>(processors));
  EXPECT_LE(*cpu, 100.0);
}

TEST(RealReadings, EveryOtherReadingAnswersWithAPlausibleFigure) {
  const Result<UsageReading> memory = memory_usage();
  ASSERT_TRUE(memory) << memory.error();
  EXPECT_GT(memory->percent, 0.0);
  EXPECT_LE(memory->percent, 100.0);

  const Result<UsageReading> disk = disk_usage();
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_LE(disk->percent, 100.0);

  const Result<NetworkCounters> network = network_usage();
  ASSERT_TRUE(network) << network.error();
}

TEST(RealReadings, InterruptedCpuMeasurementGivesNoFigure) {
  const Result<double> cpu = cpu_usage([](std::chrono::milliseconds) { return false; });
  EXPECT_FALSE(cpu);
}

}  // namespace
}  // namespace quorvel
