// Preloaded into the monitor under test: each exclusive lock it takes is
// held a fifth of a second before the call returns, so that its save of a
// report file lasts long enough for a tidy to meet it half written.
#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

extern "C" int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const auto real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  const int result = real(fd, operation);
  if (result == 0 && (operation & LOCK_EX) != 0) ::usleep(200 * 1000);
  return result;
}
