// Preloaded into quorvel-report: right after the first rename of one of
// its temporary files (a name starting ".quorvel-report-") into place, the
// process is sent the signal numbered in QUORVEL_SIGNAL_AFTER_RENAME, as a
// kill would arrive between putting one file in place and the next.
#include <dlfcn.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<bool> g_sent{false};
}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
  const int result = real(from, to);
  const char* signal = std::getenv("QUORVEL_SIGNAL_AFTER_RENAME");
  const char* slash = std::strrchr(from, '/');
  const char* name = slash == nullptr ? from : slash + 1;
  if (result == 0 && signal != nullptr && std::strncmp(name, ".quorvel-report-", 16) == 0 &&
      !g_sent.exchange(true)) {
    std::raise(std::atoi(signal));
  }
  return result;
}
