#include "checks/macos/mach_figures.h"

#include <algorithm>
#include <limits>

namespace quorvel {

std::uint64_t tick_delta(std::uint64_t earlier, std::uint64_t later) {
  // Unsigned subtraction is modular; keeping the low 32 bits makes it
  // modulo 2^32, whatever happened to the upper bits.
  return static_cast<std::uint32_t>(later - earlier);
}

double mach_cpu_percent(const CpuTimes& earlier, const CpuTimes& later) {
  const auto delta = [&](std::uint64_t CpuTimes::*column) {
    return tick_delta(earlier.*column, later.*column);
  };
  // Each delta is below 2^32, so neither sum can overflow.
  const std::uint64_t busy =
      delta(&CpuTimes::user) + delta(&CpuTimes::nice) + delta(&CpuTimes::system);
  return percent_of(busy, busy + delta(&CpuTimes::idle));
}

double mach_memory_percent(const MachMemory& memory) {
  const std::uint64_t pages = saturating_add(memory.free_pages, memory.inactive_pages);
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t available_bytes =
      memory.page_size != 0 && pages > most / memory.page_size ? most : pages * memory.page_size;
  const std::uint64_t available = std::min(available_bytes, memory.total_bytes);
  return percent_of(memory.total_bytes - available, memory.total_bytes);
}

}  // namespace quorvel
