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

double cpu_busy_share(const CpuTimes& earlier, const CpuTimes& later) {
  return mach_cpu_percent(earlier, later);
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

void add_interface(NetworkCounters& total, const if_data64& data) {
  total.bytes_sent = saturating_add(total.bytes_sent, data.ifi_obytes);
  total.bytes_recv = saturating_add(total.bytes_recv, data.ifi_ibytes);
  total.packets_sent = saturating_add(total.packets_sent, data.ifi_opackets);
  total.packets_recv = saturating_add(total.packets_recv, data.ifi_ipackets);
  total.errin = saturating_add(total.errin, data.ifi_ierrors);
  total.errout = saturating_add(total.errout, data.ifi_oerrors);
  total.dropin = saturating_add(total.dropin, data.ifi_iqdrops);
  // The kernel keeps no count of outgoing drops, so dropout stays 0.
}

Failure malformed_at(std::size_t offset) {
  return Failure{std::string(kInterfaceTable) + ": malformed record at byte " +
                 std::to_string(offset)};
}

}  // namespace

Result<NetworkCounters> network_usage() {
  const Result<std::vector<unsigned char>> table = interface_table();
  if (!table) return Failure{table.error()};
  const std::vector<unsigned char>& bytes = *table;
  NetworkCounters total;
  // Every routing message starts with its length and type; records are
  // copied out, since the table gives no alignment guarantee.
  constexpr std::size_t kCommonHeader = offsetof(if_msghdr, ifm_type) + sizeof(u_char);
  for (std::size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < kCommonHeader) return malformed_at(at);
    if_msghdr header{};
    std::memcpy(&header, bytes.data() + at, kCommonHeader);
    const std::size_t length = header.ifm_msglen;
    if (length < kCommonHeader || length > bytes.size() - at) return malformed_at(at);
    if (header.ifm_type == RTM_IFINFO2) {
      if (length < sizeof(if_msghdr2)) return malformed_at(at);
      if_msghdr2 record{};
      std::memcpy(&record, bytes.data() + at, sizeof record);
      add_interface(total, record.ifm_data);
    }
    at += length;
  }
  return total;
}

}  // namespace quorvel
