// Linux readings, from the kernel's own files, so that a container sees its
// own figures. Opening a file is kept apart from parsing its text.
#include <sys/statvfs.h>

#include <cerrno>
#include <string>

#include "checks/linux/kernel_text.h"
#include "checks/linux/whole_file.h"
#include "checks/readings.h"
#include "core/paths.h"

namespace quorvel {

namespace {

Result<std::string> read_file(const char* path) {
  std::string text;
  if (auto failed = read_whole_file(path, text)) return Failure{*failed};
  return text;
}

template <class T, class Parse>
Result<T> parse_file(const char* path, Parse parse) {
  const Result<std::string> text = read_file(path);
  if (!text) return Failure{text.error()};
  return located(path, parse(*text));
}

}  // namespace

Result<CpuTimes> read_cpu_times() { return parse_file<CpuTimes>("/proc/stat", parse_proc_stat); }

double cpu_usage_between(const CpuTimes& earlier, const CpuTimes& later) {
  return cpu_usage_figure(earlier, later);
}

Result<UsageReading> memory_usage() {
  const Result<MemInfo> memory = parse_file<MemInfo>("/proc/meminfo", parse_meminfo);
  if (!memory) return Failure{memory.error()};
  return UsageReading{memory_percent(*memory)};
}

Result<UsageReading> disk_usage() {
  struct statvfs root {};
  if (::statvfs("/", &root) != 0) return Failure{failure("statvfs /", errno)};
  // The fragment size is common to both sides of the ratio, so blocks will do.
  return UsageReading{disk_percent({root.f_blocks, root.f_bfree, root.f_bavail})};
}

Result<NetworkCounters> network_usage() {
  return parse_file<NetworkCounters>("/proc/net/dev", parse_net_dev);
}

}  // namespace quorvel
