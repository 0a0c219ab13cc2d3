#include "core/report_files.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvel {

Locked lock_report_file(int fd, LockKind kind, const Wait& wait) {
  const int operation = (kind == LockKind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (std::chrono::milliseconds waited{0};; waited += kLockRetry) {
    if (::flock(fd, operation) == 0) return Locked::held;
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EOPNOTSUPP) return Locked::no_locks;
    if (errno != EWOULDBLOCK) return Locked::failed;
    if (waited >= kLockPatience || !wait(kLockRetry)) return Locked::busy;
  }
}

Locked lock_report_file(int fd, LockKind kind) {
  return lock_report_file(fd, kind, [](std::chrono::milliseconds duration) {
    ::usleep(static_cast<useconds_t>(duration.count() * 1000));
    return true;
  });
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
}

}  // namespace quorvel
