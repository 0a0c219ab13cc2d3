// birth_time() where the birth time comes from statx(): Linux, whose
// stat() has none. A file system that keeps none (or a kernel too old to
// tell it) leaves it unknown.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "history/report_tree.h"

namespace quorvel::history {

std::optional<std::int64_t> birth_time(const std::string& path, const FileStamp& stamp) {
  struct statx status {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &status) != 0 ||
      (status.stx_mask & STATX_BTIME) == 0 || status.stx_ino != stamp.inode ||
      makedev(status.stx_dev_major, status.stx_dev_minor) != stamp.device) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec;
}

}  // namespace quorvel::history
