// Preloaded into quorvel-report: each opening of a report file (a name
// holding "_red_", "_yellow_" or "_green_" and ending in ".txt") is logged
// as a line in QUORVEL_OPEN_LOG, and the one numbered
// QUORVEL_SIGNAL_AT_OPEN_NUMBER first sends the process the signal
// numbered in QUORVEL_SIGNAL_AT_OPEN, as a kill would arrive in the middle
// of reading a large tree.
// Both names are defined here, each for itself: the large-file mapping
// of 32-bit systems would make open() a second open64().
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<long> g_opened{0};

bool report_name(const char* path) {
  const std::size_t length = std::strlen(path);
  return length > 4 && std::strcmp(path + length - 4, ".txt") == 0 &&
         (std::strstr(path, "_red_") != nullptr || std::strstr(path, "_yellow_") != nullptr ||
          std::strstr(path, "_green_") != nullptr);
}

void note_open(const char* path) {
  if (!report_name(path)) return;
  const long number = ++g_opened;
  if (const char* log = std::getenv("QUORVEL_OPEN_LOG")) {
    using Open = int (*)(const char*, int, ...);
    static const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
    const int fd = real(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, "o\n", 2);
      ::close(fd);
    }
  }
  const char* signal = std::getenv("QUORVEL_SIGNAL_AT_OPEN");
  const char* at = std::getenv("QUORVEL_SIGNAL_AT_OPEN_NUMBER");
  if (signal != nullptr && at != nullptr && number == std::atol(at)) std::raise(std::atoi(signal));
}

int forward(const char* name, const char* path, int flags, va_list arguments) {
  using Open = int (*)(const char*, int, ...);
  const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, name));
  note_open(path);
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  return real(path, flags, mode);
}
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int fd = forward("open", path, flags, arguments);
  va_end(arguments);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int fd = forward("open64", path, flags, arguments);
  va_end(arguments);
  return fd;
}
