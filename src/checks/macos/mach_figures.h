// Figures from the counters that the Mach kernel keeps. Everything here is
// pure, so it is tested on any system, wrap-around included.
#pragma once

#include <cstdint>

#include "checks/checks.h"

namespace quorvel {

// The kernel's processor tick counters are 32 bits wide and wrap (about
// every 50 days on a 10-core machine), so the change between two samples is
// taken modulo 2^32. Clamping a wrapped counter to 0 instead would read an
// idle machine as 100 % busy.
std::uint64_t tick_delta(std::uint64_t earlier, std::uint64_t later);

// Busy share between two samples of HOST_CPU_LOAD_INFO, which counts only
// user, nice, system and idle: busy = user + nice + system, and
// total = busy + idle.
double mach_cpu_percent(const CpuTimes& earlier, const CpuTimes& later);

// What HOST_VM_INFO64 and hw.memsize tell about memory.
struct MachMemory {
  std::uint64_t total_bytes = 0;     // hw.memsize
  std::uint64_t free_pages = 0;      // free_count
  std::uint64_t inactive_pages = 0;  // inactive_count
  std::uint64_t page_size = 0;       // the kernel's page size, not the process's
};

// (total - available) / total, where available = (free + inactive) pages,
// at most the total.
double mach_memory_percent(const MachMemory& memory);

}  // namespace quorvel
