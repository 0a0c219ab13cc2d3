/*
 * Locks through a read-only descriptor and checks the opened file itself, not its path, so that a
 * name replaced in between cannot mislead the check. Only a held lock puts the descriptor in fd_;
 * the other outcomes close what was opened. The lock lasts until the destructor closes fd_, so the
 * object must outlive the reading.
 */
#include "history/tree_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/report_files.h"
#include "history/locked_read.h"

namespace quorvel::history {

TreeLock::~TreeLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Problem> TreeLock::take(const std::string& root) {
  const std::string path = root + "/" + std::string(kTreeLockName);
  // Non-blocking: a FIFO put at the name must not hold the run up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  switch (lock_within_budget(fd, LockKind::shared)) {
    case Locked::held:
      fd_ = fd;
      return std::nullopt;
    case Locked::no_locks:
      ::close(fd);
      return std::nullopt;
    case Locked::busy:
      ::close(fd);
      return Problem::of(Problem::Kind::read_unlocked, path);
    case Locked::failed: {
      // Kept before the close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return Problem::of(Problem::Kind::read_unlocked, path, error);
    }
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace quorvel::history
