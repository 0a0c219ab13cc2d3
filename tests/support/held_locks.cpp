// Preloaded into a program under test: every lock is held elsewhere for
// good, so flock() fails as it does while another process holds the lock.
#include <cerrno>

extern "C" int flock(int /*fd*/, int /*operation*/) {
  errno = EWOULDBLOCK;
  return -1;
}
