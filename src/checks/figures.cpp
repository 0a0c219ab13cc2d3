/*
 * Reduces raw counters to a part and a whole, which percent_of() divides and rounds. Sums and
 * differences stop at the ends of the 64-bit range, so a counter that went back cannot wrap into a
 * huge share.
 */
#include <cmath>
#include <initializer_list>
#include <limits>

#include "checks/figures.h"

namespace quorvel {

std::uint64_t saturating_sub(std::uint64_t later, std::uint64_t earlier) {
  return later > earlier ? later - earlier : 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Compares against the room left above b, because a + b could already have wrapped.
  return a > most - b ? most : a + b;
}

// Halves go away from zero: 12.25 becomes 122.5, then 123, then 12.3.
double round_to_tenth(long double value) {
  return static_cast<double>(std::round(value * 10.0L) / 10.0L);
}

double percent_of(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0.0;
  // Counts below 2^53 are exact in long double on every target (it is only
  // a double on 32-bit ARM); the kernel's counts stay far below that.
  return round_to_tenth(static_cast<long double>(part) * 100.0L / static_cast<long double>(whole));
}

namespace {

std::uint64_t sum(std::initializer_list<std::uint64_t> values) {
  std::uint64_t total = 0;
  for (std::uint64_t value : values) total = saturating_add(total, value);
  return total;
}

}  // namespace

double cpu_usage_figure(const CpuTimes& earlier, const CpuTimes& later) {
  const auto delta = [&](std::uint64_t CpuTimes::*column) {
    return saturating_sub(later.*column, earlier.*column);
  };
  const std::uint64_t busy =
      sum({delta(&CpuTimes::user), delta(&CpuTimes::nice), delta(&CpuTimes::system),
           delta(&CpuTimes::irq), delta(&CpuTimes::softirq), delta(&CpuTimes::steal)});
  // Busy is part of the total, so the share cannot pass 100.
  const std::uint64_t total = sum({busy, delta(&CpuTimes::idle), delta(&CpuTimes::iowait)});
  return percent_of(busy, total);
}

double disk_percent(const DiskBlocks& disk) {
  const std::uint64_t used = saturating_sub(disk.blocks, disk.free);
  // With 100 blocks, 30 free and 25 available, this is 70 / 95, or 73.7.
  return percent_of(used, saturating_add(used, disk.available));
}

}  // namespace quorvel
