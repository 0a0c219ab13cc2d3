/*
 * Reads a file in chunks until read() reports its end; the size from fstat() only reserves space,
 * since files under /proc usually report 0.
 */
#include "checks/linux/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths.h"

namespace quorvel {

std::optional<std::string> read_whole_file(const std::string& path, std::string& text) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(path, errno);
  struct stat status {};
  if (::fstat(fd, &status) == 0 && status.st_size > 0) {
    text.reserve(static_cast<std::size_t>(status.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close() may change errno.
      const int read_error = errno;
      ::close(fd);
      return failure(path, read_error);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace quorvel
