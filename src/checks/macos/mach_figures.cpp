/*
 * Computes processor, memory and network figures from raw kernel values that the caller has
 * already fetched. Processor use rests on tick_delta(), which bridges counter wraps, and memory
 * use is worked out in bytes from page counts. The interface table is walked message by message,
 * and each length is checked before anything relies on it.
 */
#include "checks/macos/mach_figures.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace quorvel {

// A counter that went from 4294967290 to 5 has advanced by 11. An advance of 2^32 or more cannot
// be told from a smaller one, so samples must lie closer together than one full wrap.
std::uint64_t tick_delta(std::uint64_t earlier, std::uint64_t later) {
  // Unsigned subtraction is modular; keeping the low 32 bits makes it
  // modulo 2^32, whatever happened to the upper bits.
  return static_cast<std::uint32_t>(later - earlier);
}

double mach_cpu_usage(const CpuTimes& earlier, const CpuTimes& later) {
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
  // The division tests for overflow before multiplying, and the page_size test keeps it from
  // dividing by 0. A product too large for 64 bits becomes the maximum, which the next step cuts
  // to the total, so the subtraction below cannot wrap.
  const std::uint64_t available_bytes =
      memory.page_size != 0 && pages > most / memory.page_size ? most : pages * memory.page_size;
  const std::uint64_t available = std::min(available_bytes, memory.total_bytes);
  return percent_of(memory.total_bytes - available, memory.total_bytes);
}

namespace {

// Messages are copied out field by field: the table gives no alignment
// guarantee. The kernel writes them in the machine's own byte order.
template <class T>
T field_at(std::span<const unsigned char> bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// `data` must hold at least 104 bytes, as the furthest counter starts at 96 and is 8 long. A full
// record leaves 160 - 32 = 128.
void add_interface(NetworkCounters& total, std::span<const unsigned char> data) {
  const auto add = [&](std::uint64_t& counter, std::size_t offset) {
    counter = saturating_add(counter, field_at<std::uint64_t>(data, offset));
  };
  add(total.bytes_sent, iflist2::kBytesOutAt);
  add(total.bytes_recv, iflist2::kBytesInAt);
  add(total.packets_sent, iflist2::kPacketsOutAt);
  add(total.packets_recv, iflist2::kPacketsInAt);
  add(total.errin, iflist2::kErrorsInAt);
  add(total.errout, iflist2::kErrorsOutAt);
  add(total.dropin, iflist2::kDropsInAt);
}

}  // namespace

Result<NetworkCounters> sum_interface_table(std::span<const unsigned char> table) {
  NetworkCounters total;
  for (std::size_t at = 0; at < table.size();) {
    const std::span<const unsigned char> rest = table.subspan(at);
    const auto malformed = [&] {
      return Failure{"malformed message at byte " + std::to_string(at)};
    };
    if (rest.size() < iflist2::kHeaderSize) return malformed();
    const std::size_t length = field_at<std::uint16_t>(rest, iflist2::kLengthAt);
    const unsigned char type = rest[iflist2::kTypeAt];
    // A length of 0 would never move `at` forward and the loop would not end; one beyond the rest
    // would claim bytes outside the table.
    if (length < iflist2::kHeaderSize || length > rest.size()) return malformed();
    // Messages of other types are stepped over by their length alone.
    if (type == iflist2::kInterfaceType) {
      if (length < iflist2::kRecordSize) return malformed();
      add_interface(total, rest.subspan(iflist2::kDataAt));
    }
    at += length;
  }
  return total;
}

}  // namespace quorvel
