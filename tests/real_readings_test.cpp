// One smoke test on the machine's own readings.
#include <gtest/gtest.h>

#include "checks/cpu_percent.h"
#include "checks/readings.h"

namespace quorvel {
namespace {

TEST(RealReadings, EveryReadingAnswersWithAPlausibleFigure) {
  const Result<double> cpu = cpu_percent([](std::chrono::milliseconds) { return true; });
  ASSERT_TRUE(cpu) << cpu.error();
  EXPECT_GE(*cpu, 0.0);
  EXPECT_LE(*cpu, 100.0);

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
  const Result<double> cpu = cpu_percent([](std::chrono::milliseconds) { return false; });
  EXPECT_FALSE(cpu);
}

}  // namespace
}  // namespace quorvel
