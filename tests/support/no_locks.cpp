// Preloaded into a program under test: flock() fails with ENOLCK, as on an
// NFSv3 home without a lock daemon.
#include <cerrno>

extern "C" int flock(int /*fd*/, int /*operation*/) {
  errno = ENOLCK;
  return -1;
}
