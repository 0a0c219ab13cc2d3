// Preloaded into a program under test: the first lock it asks for is held
// elsewhere, as by a sibling's save or a reader for a moment; every later
// call is the real flock().
#include <dlfcn.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<bool> g_first{true};
}  // namespace

extern "C" int flock(int fd, int operation) {
  if (g_first.exchange(false)) {
    errno = EWOULDBLOCK;
    return -1;
  }
  using Flock = int (*)(int, int);
  static const auto real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  return real(fd, operation);
}
