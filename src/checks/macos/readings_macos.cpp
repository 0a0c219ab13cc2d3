// macOS readings, from the Mach host statistics and sysctl: the figures that
// the system's own tools show. Taking a sample is kept apart from the pure
// figures in mach_figures.cpp.
#include <mach/mach.h>
#include <mach/mach_error.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "checks/macos/mach_figures.h"
#include "checks/readings.h"

namespace quorvel {

namespace {

// Each call of mach_host_self() adds a reference to the port; one is enough.
mach_port_t host_port() {
  static const mach_port_t port = mach_host_self();
  return port;
}

Failure kernel_failure(const char* source, kern_return_t status) {
  return Failure{std::string(source) + ": " + mach_error_string(status)};
}

Failure system_failure(const char* source) {
  return Failure{std::string(source) + ": " + std::strerror(errno)};
}

}  // namespace

Result<CpuTimes> read_cpu_times() {
  host_cpu_load_info_data_t load{};
  mach_msg_type_number_t count = HOST_CPU_LOAD_INFO_COUNT;
  const kern_return_t status = host_statistics(host_port(), HOST_CPU_LOAD_INFO,
                                               reinterpret_cast<host_info_t>(&load), &count);
  if (status != KERN_SUCCESS) return kernel_failure("host_statistics HOST_CPU_LOAD_INFO", status);
  CpuTimes times;
  times.user = load.cpu_ticks[CPU_STATE_USER];
  times.nice = load.cpu_ticks[CPU_STATE_NICE];
  times.system = load.cpu_ticks[CPU_STATE_SYSTEM];
  times.idle = load.cpu_ticks[CPU_STATE_IDLE];
  return times;
}

double cpu_usage_between(const CpuTimes& earlier, const CpuTimes& later) {
  return mach_cpu_usage(earlier, later);
}

Result<UsageReading> memory_usage() {
  MachMemory memory;
  std::size_t size = sizeof memory.total_bytes;
  if (::sysctlbyname("hw.memsize", &memory.total_bytes, &size, nullptr, 0) != 0) {
    return system_failure("sysctl hw.memsize");
  }
  vm_statistics64_data_t vm{};
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  const kern_return_t status =
      host_statistics64(host_port(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm), &count);
  if (status != KERN_SUCCESS) return kernel_failure("host_statistics64 HOST_VM_INFO64", status);
  memory.free_pages = vm.free_count;
  memory.inactive_pages = vm.inactive_count;
  // The kernel counts in its own pages: 16 KiB on Apple silicon, even for a
  // process under Rosetta, whose own page size is 4 KiB.
  memory.page_size = vm_kernel_page_size;
  return UsageReading{mach_memory_percent(memory)};
}

Result<UsageReading> disk_usage() {
  // statfs has 64-bit block counts here; statvfs has 32-bit ones.
  struct statfs root {};
  if (::statfs("/", &root) != 0) return system_failure("statfs /");
  return UsageReading{disk_percent({root.f_blocks, root.f_bfree, root.f_bavail})};
}

namespace {

constexpr const char* kInterfaceTable = "sysctl NET_RT_IFLIST2";

// The kernel's interface table: one RTM_IFINFO2 record per interface, with
// address records between them. It can grow between the size query and the
// read, as interfaces come and go; then the read fails with ENOMEM.
Result<std::vector<unsigned char>> interface_table() {
  int name[] = {CTL_NET, PF_ROUTE, 0, 0, NET_RT_IFLIST2, 0};
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::size_t size = 0;
    if (::sysctl(name, 6, nullptr, &size, nullptr, 0) != 0) return system_failure(kInterfaceTable);
    std::vector<unsigned char> table(size + size / 8);
    size = table.size();
    if (::sysctl(name, 6, table.data(), &size, nullptr, 0) == 0) {
      table.resize(size);
      return table;
    }
    if (errno != ENOMEM) return system_failure(kInterfaceTable);
  }
  return Failure{std::string(kInterfaceTable) + ": the table kept growing while it was read"};
}

// The layout that sum_interface_table() walks, checked against the headers.
namespace layout {
namespace f = iflist2;
static_assert(offsetof(if_msghdr2, ifm_msglen) == f::kLengthAt && sizeof(u_short) == 2);
static_assert(offsetof(if_msghdr2, ifm_type) == f::kTypeAt);
static_assert(offsetof(if_msghdr, ifm_type) == f::kTypeAt && offsetof(if_msghdr, ifm_msglen) == 0);
static_assert(RTM_IFINFO2 == f::kInterfaceType);
static_assert(sizeof(if_msghdr2) == f::kRecordSize);
static_assert(offsetof(if_msghdr2, ifm_data) == f::kDataAt);
static_assert(offsetof(if_data64, ifi_ipackets) == f::kPacketsInAt);
static_assert(offsetof(if_data64, ifi_ierrors) == f::kErrorsInAt);
static_assert(offsetof(if_data64, ifi_opackets) == f::kPacketsOutAt);
static_assert(offsetof(if_data64, ifi_oerrors) == f::kErrorsOutAt);
static_assert(offsetof(if_data64, ifi_ibytes) == f::kBytesInAt);
static_assert(offsetof(if_data64, ifi_obytes) == f::kBytesOutAt);
static_assert(offsetof(if_data64, ifi_iqdrops) == f::kDropsInAt);
static_assert(sizeof(if_data64::ifi_ibytes) == 8 && sizeof(if_data64::ifi_iqdrops) == 8);
}  // namespace layout

}  // namespace

Result<NetworkCounters> network_usage() {
  const Result<std::vector<unsigned char>> table = interface_table();
  if (!table) return Failure{table.error()};
  return located(kInterfaceTable, sum_interface_table(*table));
}

}  // namespace quorvel
