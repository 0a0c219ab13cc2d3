// The macOS figures are pure, so they are checked here on any system:
// the 32-bit tick counters that wrap, and the memory formula over pages.
#include "checks/macos/mach_figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// The cast makes the shift 64 bits wide, since shifting a 32-bit 1 by 32 is undefined. kWrap - n
// then stands for a counter n ticks short of wrapping.
constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;

// The four arguments share one type, so a swapped pair still compiles; the order is user, nice,
// system, idle.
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
  // 10 ticks lead up to the wrap and 5 follow it, which makes 15; a plain 64-bit subtraction would
  // give a huge number instead.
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
  // With idle wrapped, idle advances 100 + 890 = 990 ticks and user 10, so busy is 10 of 1000, or
  // 1.0. With user wrapped, user advances 50 + 50 = 100 against 100 idle, hence 50.0.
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
    EXPECT_DOUBLE_EQ(mach_cpu_usage(c.earlier, c.later), c.percent) << c.name;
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
  // Each row gives the total in bytes, two page counts and the page size. In the second row the
  // pages come to 2 GiB of 8, so 75.0; counted as 4 KiB pages they would come to 0.5 GiB and read
  // 93.8. In the last, 2 of 3 pages are available, leaving 33.3. Where the available bytes exceed
  // the total or do not fit in 64 bits, the expected figure is 0.0.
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

namespace quorvel {
namespace {

// Interface tables built as the kernel lays them out.
class InterfaceTable {
 public:
  // Appends one full-size record and returns the builder for chaining. Packet counts are the byte
  // counts divided by 100, rounded down; errors go into both directions, but drops only into the
  // incoming field, so the outgoing one stays zero.
  InterfaceTable& interface(std::uint64_t bytes_in, std::uint64_t bytes_out, std::uint64_t errors,
                            std::uint64_t drops) {
    namespace f = iflist2;
    // An offset, not a pointer, because appending may move the string's storage.
    const std::size_t at = start(f::kRecordSize, f::kInterfaceType) + f::kDataAt;
    put(at + f::kBytesInAt, bytes_in);
    put(at + f::kBytesOutAt, bytes_out);
    put(at + f::kPacketsInAt, bytes_in / 100);
    put(at + f::kPacketsOutAt, bytes_out / 100);
    put(at + f::kErrorsInAt, errors);
    put(at + f::kErrorsOutAt, errors);
    put(at + f::kDropsInAt, drops);
    return *this;
  }

  // Any other message, an address one (RTM_NEWADDR) by default.
  InterfaceTable& message(std::size_t length, unsigned char type = 0x0c) {
    start(length, type);
    return *this;
  }

  // A string, not a vector: GCC 12 reports a vector<unsigned char> growing
  // here as out of bounds (-Warray-bounds, a known false alarm at -O3).
  std::string& bytes() { return bytes_; }
  // The span points into bytes_, so take it after the last message is added; a later append or
  // resize may leave it dangling.
  std::span<const unsigned char> table() const {
    return {reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size()};
  }

 private:
  // Appends a zeroed message with its length and type; returns where it starts.
  std::size_t start(std::size_t length, unsigned char type) {
    const std::size_t at = bytes_.size();
    // At least a header's worth of bytes is appended, so the length and type fields have room even
    // when the declared length is 0.
    bytes_.append(std::max<std::size_t>(length, iflist2::kHeaderSize), '\0');
    const auto length16 = static_cast<std::uint16_t>(length);
    std::memcpy(&bytes_[at + iflist2::kLengthAt], &length16, sizeof length16);
    bytes_[at + iflist2::kTypeAt] = static_cast<char>(type);
    return at;
  }

  // Copies in the host's byte order and works at unaligned offsets. The eight bytes must already
  // exist, so start() comes first.
  void put(std::size_t at, std::uint64_t value) { std::memcpy(&bytes_[at], &value, sizeof value); }

  std::string bytes_;
};

TEST(MachNetwork, InterfacesAreSummedAcrossTheMessagesBetweenThem) {
  InterfaceTable table;
  // The two messages between the interfaces have different lengths, so the second interface is
  // found only by stepping over each by its own length. Packets add up as 10 + 5 in and 20 + 7
  // out.
  table.interface(1000, 2000, 0, 3).message(20).message(36).interface(500, 700, 1, 0);
  const Result<NetworkCounters> total = sum_interface_table(table.table());
  ASSERT_TRUE(total) << total.error();
  EXPECT_EQ(total->bytes_recv, 1500u);
  EXPECT_EQ(total->bytes_sent, 2700u);
  EXPECT_EQ(total->packets_recv, 15u);
  EXPECT_EQ(total->packets_sent, 27u);
  EXPECT_EQ(total->errin, 1u);
  EXPECT_EQ(total->errout, 1u);
  EXPECT_EQ(total->dropin, 3u);
  EXPECT_EQ(total->dropout, 0u);
  EXPECT_TRUE(sum_interface_table({}));  // no interfaces at all
}

TEST(MachNetwork, MalformedMessagesAreReportedWhereTheyStart) {
  // Each table holds one good interface, then the bad message at kRecordSize.
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*spoil)(InterfaceTable&);
  };
  const Case cases[] = {
      {"interface message cut short",
       [](InterfaceTable& t) { t.message(iflist2::kRecordSize - 8, iflist2::kInterfaceType); }},
      {"length of zero", [](InterfaceTable& t) { t.message(0); }},
      {"length past the end",
       [](InterfaceTable& t) {
         t.message(40);
         // The message declares 40 bytes but only 24 remain after the good record.
         t.bytes().resize(iflist2::kRecordSize + 24);
       }},
      {"header cut off at the end", [](InterfaceTable& t) { t.bytes().push_back('\0'); }},
  };
  for (const Case& c : cases) {
    InterfaceTable table;
    table.interface(1, 1, 0, 0);
    c.spoil(table);
    const Result<NetworkCounters> total = sum_interface_table(table.table());
    ASSERT_FALSE(total) << c.name;
    EXPECT_EQ(total.error(), "malformed message at byte " + std::to_string(iflist2::kRecordSize))
        << c.name;
  }
}

TEST(MachNetwork, CountersNearTwoToThe64Saturate) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  InterfaceTable table;
  // Incoming bytes pass the maximum by 89, and drops by 1, which would wrap to 0. Outgoing bytes
  // land exactly on the maximum, 5 + (kMost - 5), without overflowing.
  table.interface(kMost - 10, 5, 0, kMost).interface(100, kMost - 5, 0, 1);
  const Result<NetworkCounters> total = sum_interface_table(table.table());
  ASSERT_TRUE(total);
  EXPECT_EQ(total->bytes_recv, kMost);
  EXPECT_EQ(total->bytes_sent, kMost);
  EXPECT_EQ(total->dropin, kMost);
}

}  // namespace
}  // namespace quorvel
