// The one seam between the monitor and the operating system. Each platform
// implements these five in its own file; the tests link a scripted one.
// Every reading returns its figure or "source: reason".
#pragma once

#include "checks/figures.h"
#include "core/result.h"

namespace quorvel {

// One sample of the cumulative processor times; cpu_usage() takes two.
Result<CpuTimes> read_cpu_times();

// Busy share between two samples, by the platform's own counter rules:
// Linux keeps 64-bit counters, macOS 32-bit ones that wrap.
double cpu_usage_between(const CpuTimes& earlier, const CpuTimes& later);

// Share of physical memory in use, rounded to one decimal.
Result<UsageReading> memory_usage();

// Share of the space in use on the file system holding "/", rounded.
Result<UsageReading> disk_usage();

// Machine-wide running totals, all interfaces summed.
Result<NetworkCounters> network_usage();

}  // namespace quorvel
