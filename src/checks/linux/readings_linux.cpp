// Linux readings, from the kernel's own files, so that a container sees its
// own figures. Opening a file is kept apart from parsing its text.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "checks/linux/kernel_text.h"
#include "checks/readings.h"

namespace quorvel {

namespace {

Result<std::string> read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{std::string(path) + ": " + std::strerror(errno)};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int read_error = errno;
      ::close(fd);
      return Failure{std::string(path) + ": " + std::strerror(read_error)};
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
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

double cpu_busy_share(const CpuTimes& earlier, const CpuTimes& later) {
  return cpu_busy_percent(earlier, later);
}

Result<UsageReading> memory_usage() {
  const Result<MemInfo> memory = parse_file<MemInfo>("/proc/meminfo", parse_meminfo);
  if (!memory) return Failure{memory.error()};
  return UsageReading{memory_percent(*memory)};
}

Result<UsageReading> disk_usage() {
  struct statvfs root {};
  if (::statvfs("/", &root) != 0) return Failure{std::string("statvfs /: ") + std::strerror(errno)};
  // The fragment size is common to both sides of the ratio, so blocks will do.
  return UsageReading{disk_percent({root.f_blocks, root.f_bfree, root.f_bavail})};
}

Result<NetworkCounters> network_usage() {
  return parse_file<NetworkCounters>("/proc/net/dev", parse_net_dev);
}

}  // namespace quorvel
