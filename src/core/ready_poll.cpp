#include <poll.h>

#include <cerrno>

#include "core/ready.h"

namespace quorvel {

Readiness wait_ready(int fd, bool for_writing, int wake, int timeout_ms) {
  pollfd watched[2] = {{fd, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0},
                       {wake, POLLIN, 0}};
  const nfds_t count = wake >= 0 ? 2 : 1;
  Readiness readiness;
  if (::poll(watched, count, timeout_ms) < 0) {
    readiness.error = errno;
    return readiness;
  }
  // POLLERR, POLLHUP and POLLNVAL count as ready: the read or write that
  // follows returns the reason.
  readiness.ready = watched[0].revents != 0;
  readiness.woken = count == 2 && watched[1].revents != 0;
  return readiness;
}

}  // namespace quorvel
