/*
 * Takes flock() locks in bounded retries, tells files apart by device and inode, and picks the
 * temporary folder.
 */
#include "core/report_files.h"

#include <sys/file.h>

#include <cerrno>
#include <cstdlib>

namespace quorvel {

Locked lock_report_file(int fd, LockKind kind, const Wait& wait, const LockPolicy& policy) {
  // LOCK_NB returns at once, so the pauses happen in `wait`, which can be cut short.
  const int operation = (kind == LockKind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (std::chrono::milliseconds waited{0};; waited += policy.retry) {
    if (::flock(fd, operation) == 0) return Locked::held;
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EOPNOTSUPP) return Locked::no_locks;
    if (errno != EWOULDBLOCK) return Locked::failed;
    // Counts pauses asked for, not clock time: 5000 ms at 10 ms allows 500 waits, then busy.
    if (waited >= policy.per_file || !wait(policy.retry)) return Locked::busy;
  }
}

bool same_file(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.inode == b.inode;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return same_file(file_stamp(a), file_stamp(b));
}

std::string temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
}

}  // namespace quorvel
