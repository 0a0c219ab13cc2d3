// checks/: the readings behind readings.h and the severity rules; uses
// core/ only, and nothing here prints or stores.
// The readings' value types and the figures computed from raw counters.
// Everything here is pure: no file is opened and no clock is read.
#pragma once

#include <cstdint>

namespace quorvel {

struct UsageReading {
  double percent = 0.0;  // already rounded to one decimal
};

// Running totals as the operating system keeps them.
struct NetworkCounters {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_recv = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_recv = 0;
  std::uint64_t errin = 0;
  std::uint64_t errout = 0;
  std::uint64_t dropin = 0;
  std::uint64_t dropout = 0;
};

// Cumulative processor time per state, in clock ticks, all processors summed.
// Guest time is already inside user and nice, so it is not kept apart.
struct CpuTimes {
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t iowait = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  std::uint64_t steal = 0;
};

// Blocks of a file system, in units of its fragment size.
struct DiskBlocks {
  std::uint64_t blocks = 0;
  std::uint64_t free = 0;       // free for root
  std::uint64_t available = 0;  // free for everyone else
};

std::uint64_t saturating_sub(std::uint64_t later, std::uint64_t earlier);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The value that is printed is the value that is rated, so every percentage
// is rounded once, where it is made.
double round_to_tenth(long double value);
// part / whole * 100, rounded to one decimal; 0.0 when whole is 0.
double percent_of(std::uint64_t part, std::uint64_t whole);

// Busy share of the interval between two samples. A counter that went down
// counts as 0. busy = user + nice + system + irq + softirq + steal, and
// total = busy + idle + iowait.
double cpu_usage_figure(const CpuTimes& earlier, const CpuTimes& later);

// used / (used + available) with used = blocks - free: the root-reserved
// blocks are left out, so the figure matches what df prints.
double disk_percent(const DiskBlocks& disk);

}  // namespace quorvel
