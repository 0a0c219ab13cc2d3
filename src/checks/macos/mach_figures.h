// Figures from the counters that the Mach kernel keeps. Everything here is
// pure, so it is tested on any system, wrap-around included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "checks/figures.h"
#include "core/result.h"

namespace quorvel {

// The kernel's processor tick counters are 32 bits wide and wrap (about
// every 50 days on a 10-core machine), so the change between two samples is
// taken modulo 2^32. Clamping a wrapped counter to 0 instead would read an
// idle machine as 100 % busy.
std::uint64_t tick_delta(std::uint64_t earlier, std::uint64_t later);

// Busy share between two samples of HOST_CPU_LOAD_INFO, which counts only
// user, nice, system and idle: busy = user + nice + system, and
// total = busy + idle.
double mach_cpu_usage(const CpuTimes& earlier, const CpuTimes& later);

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

// The kernel's interface table (sysctl NET_RT_IFLIST2): routing messages
// one after another, each starting with its length and type. An interface's
// message (RTM_IFINFO2, struct if_msghdr2) carries its counters in an
// if_data64; address messages lie between them. The layout comes from
// <net/if.h>, <net/if_var.h> and <net/route.h>, and the macOS build checks
// every number here against those headers.
namespace iflist2 {
inline constexpr std::size_t kLengthAt = 0;  // u_short ifm_msglen
inline constexpr std::size_t kTypeAt = 3;    // u_char ifm_type
inline constexpr std::size_t kHeaderSize = 4;
inline constexpr unsigned char kInterfaceType = 0x12;  // RTM_IFINFO2
inline constexpr std::size_t kRecordSize = 160;        // sizeof(if_msghdr2)
inline constexpr std::size_t kDataAt = 32;             // ifm_data
// The counters' offsets inside if_data64, each a u_int64_t.
inline constexpr std::size_t kPacketsInAt = 24;   // ifi_ipackets
inline constexpr std::size_t kErrorsInAt = 32;    // ifi_ierrors
inline constexpr std::size_t kPacketsOutAt = 40;  // ifi_opackets
inline constexpr std::size_t kErrorsOutAt = 48;   // ifi_oerrors
inline constexpr std::size_t kBytesInAt = 64;     // ifi_ibytes
inline constexpr std::size_t kBytesOutAt = 72;    // ifi_obytes
inline constexpr std::size_t kDropsInAt = 96;     // ifi_iqdrops
}  // namespace iflist2

// The counters of every interface message in the table, summed (saturating
// at 2^64 - 1). The kernel keeps no count of outgoing drops, so dropout
// stays 0. A message whose length is short of its header or of its kind's
// size, or runs past the table's end, is "malformed message at byte N".
Result<NetworkCounters> sum_interface_table(std::span<const unsigned char> table);

}  // namespace quorvel
