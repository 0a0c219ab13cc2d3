// file_stamp(): POSIX names a file's times st_mtim and st_ctim, macOS
// st_mtimespec and st_ctimespec; the one that struct stat has is taken.
#include <sys/stat.h>

#include "core/report_files.h"

namespace quorvel {

namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

template <class Status>
std::int64_t modified(const Status& status) {
  if constexpr (requires { status.st_mtim; }) {
    return nanoseconds(status.st_mtim);
  } else {
    return nanoseconds(status.st_mtimespec);
  }
}

template <class Status>
std::int64_t changed(const Status& status) {
  if constexpr (requires { status.st_ctim; }) {
    return nanoseconds(status.st_ctim);
  } else {
    return nanoseconds(status.st_ctimespec);
  }
}

}  // namespace

FileStamp file_stamp(const struct ::stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::uint64_t>(status.st_size), modified(status), changed(status)};
}

}  // namespace quorvel
