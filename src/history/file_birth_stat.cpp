// birth_time() where stat() tells the birth time: macOS.
#include <sys/stat.h>

#include "history/report_tree.h"

namespace quorvel::history {

std::optional<std::int64_t> birth_time(const std::string& path, const FileStamp& stamp) {
  struct stat status {};
  // The path is looked up afresh, so inode and device must both match the stamp, or the time could
  // be another file's.
  if (::stat(path.c_str(), &status) != 0 ||
      static_cast<std::uint64_t>(status.st_ino) != stamp.inode ||
      static_cast<std::uint64_t>(status.st_dev) != stamp.device) {
    return std::nullopt;
  }
  // Nanoseconds since 1970: 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(status.st_birthtimespec.tv_sec) * 1000000000 +
         status.st_birthtimespec.tv_nsec;
}

}  // namespace quorvel::history
