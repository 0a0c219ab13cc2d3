// Preloaded into quorvel-report: the first write into the picture's
// temporary file (a name starting ".quorvel-report-") first sends the
// process the signal numbered in QUORVEL_SIGNAL_AT_WRITE, as a kill or a
// key press would arrive in the middle of the write. Linux only (it finds
// the descriptor's name in /proc).
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {
std::atomic<bool> g_sent{false};

bool picture_temporary(int fd) {
  char name[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), name, sizeof name);
  if (length <= 0) return false;
  const std::string_view path(name, static_cast<std::size_t>(length));
  return path.find("/.quorvel-report-") != std::string_view::npos;
}
}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  const char* signal = std::getenv("QUORVEL_SIGNAL_AT_WRITE");
  if (signal != nullptr && !g_sent.load() && picture_temporary(fd) && !g_sent.exchange(true)) {
    std::raise(std::atoi(signal));
  }
  using Write = ssize_t (*)(int, const void*, size_t);
  static const auto real = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
  return real(fd, data, size);
}
