/*
 * Loops over write() until the whole text is out, sleeping in wait_ready() while a non-blocking
 * descriptor is full.
 */
#include "core/io.h"

#include <unistd.h>

#include <cerrno>

#include "core/ready.h"

namespace quorvel {

void wait_for_room(int fd) { (void)wait_ready(fd, /*for_writing=*/true, /*wake=*/-1, -1); }

bool write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_for_room(fd);
    } else {
      // A return of 0 sets no errno, so the caller would otherwise read a stale reason.
      if (written == 0) errno = ENOSPC;
      return false;
    }
  }
  return true;
}

}  // namespace quorvel
