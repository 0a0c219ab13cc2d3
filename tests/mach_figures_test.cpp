// The macOS figures are pure, so they are checked here on any system:
// the 32-bit tick counters that wrap, and the memory formula over pages.
#include "checks/macos/mach_figures.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quorvel {
namespace {

constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;

CpuTimes ticks(std::uint64_t user, std::uint64_t nice, std::uint64_t system, std::uint64_t idle) {
  CpuTimes times;
  times.user = user;
  times.nice = nice;
  times.system = system;
  times.idle = idle;
  return times;
}

TEST(MachCpu, TickDeltaIsTakenModuloTwoToThe32) {
  EXPECT_EQ(tick_delta(100, 350), 250u);
  EXPECT_EQ(tick_delta(kWrap - 10, 5), 15u);  // wrapped past 2^32
  EXPECT_EQ(tick_delta(7, 7), 0u);
}

TEST(MachCpu, BusyShareOverTheWindow) {
  struct Case {
    const char* name;
    CpuTimes earlier;
    CpuTimes later;
    double percent;
  };
  const Case cases[] = {
      {"user, nice and system are busy", ticks(0, 0, 0, 0), ticks(300, 100, 100, 500), 50.0},
      {"idle only", ticks(5, 5, 5, 5), ticks(5, 5, 5, 805), 0.0},
      {"no ticks at all", ticks(9, 9, 9, 9), ticks(9, 9, 9, 9), 0.0},
      {"rounded to one decimal", ticks(0, 0, 0, 0), ticks(1, 0, 0, 2), 33.3},
      // A wrapped idle counter must not read as 100 % busy.
      {"idle wrapped", ticks(0, 0, 0, kWrap - 100), ticks(10, 0, 0, 890), 1.0},
      {"user wrapped", ticks(kWrap - 50, 0, 0, 0), ticks(50, 0, 0, 100), 50.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(mach_cpu_percent(c.earlier, c.later), c.percent) << c.name;
  }
}

TEST(MachMemory, UsedShareFromFreeAndInactivePages) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  constexpr std::uint64_t k16K = 16384;
  struct Case {
    const char* name;
    MachMemory memory;
    double percent;
  };
  const Case cases[] = {
      {"a quarter available", {16 * kGiB, 3 * kGiB / k16K, kGiB / k16K, k16K}, 75.0},
      {"kernel pages of 16 KiB, not 4 KiB", {8 * kGiB, kGiB / k16K, kGiB / k16K, k16K}, 75.0},
      {"more available than the total", {kGiB, kGiB / 4096, kGiB / 4096, 4096}, 0.0},
      {"no total", {0, 10, 10, 4096}, 0.0},
      {"overflowing page product", {kGiB, UINT64_MAX / 2, UINT64_MAX / 2, k16K}, 0.0},
      {"rounded to one decimal", {3 * k16K, 2, 0, k16K}, 33.3},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(mach_memory_percent(c.memory), c.percent) << c.name;
  }
}

}  // namespace
}  // namespace quorvel
