// Parsers for the Linux kernel's statistics files. Each is a pure function
// from the file's text to figures, so saved kernel text can test it.
// A failure names what is wrong; the caller adds the path.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "checks/figures.h"
#include "core/result.h"

namespace quorvel {

// The aggregate "cpu" line of /proc/stat. Columns that old kernels lack
// count as 0; fewer than the first four is malformed.
Result<CpuTimes> parse_proc_stat(std::string_view text);

// The /proc/meminfo fields that the memory figure needs, in kB.
struct MemInfo {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::uint64_t cached = 0;
  std::optional<std::uint64_t> available;  // absent before Linux 3.14
};

Result<MemInfo> parse_meminfo(std::string_view text);

// (total - available) / total, in percent to one decimal. Available is
// MemAvailable, or MemFree + Cached when the kernel gives no MemAvailable
// line (before Linux 3.14); a MemAvailable of 0 is taken as it stands
// (nothing available: 100 %). Whichever of the two exceeds the total is
// replaced by MemFree, and a MemFree above the total too gives 0 %, as
// does a total of 0.
double memory_percent(const MemInfo& memory);

// /proc/net/dev summed over every interface, loopback included.
Result<NetworkCounters> parse_net_dev(std::string_view text);

}  // namespace quorvel
