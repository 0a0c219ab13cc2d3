#include "core/io.h"

#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel {

void wait_for_room(int fd) {
  pollfd room{fd, POLLOUT, 0};
  if (::poll(&room, 1, -1) >= 0 && (room.revents & POLLNVAL) == 0) return;
  // macOS's poll() refuses terminals (POLLNVAL); select() serves them there,
  // for descriptors below FD_SETSIZE. Above it, a short nap stands in.
  if (fd >= FD_SETSIZE) {
    ::usleep(10000);
    return;
  }
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(fd, &writable);
  (void)::select(fd + 1, nullptr, &writable, nullptr, nullptr);
}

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
      if (written == 0) errno = ENOSPC;
      return false;
    }
  }
  return true;
}

}  // namespace quorvel
