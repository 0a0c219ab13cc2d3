#include "history/replacement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvel::history {

std::variant<Replacement, int> Replacement::begin(const std::string& path, mode_t fresh_mode,
                                                  Kept kept) {
  struct stat old {};
  const bool replacing = kept == Kept::mode_and_group && ::stat(path.c_str(), &old) == 0;
  const mode_t mode = replacing ? old.st_mode & 0777 : fresh_mode & 0777;
  const std::size_t slash = path.find_last_of('/');
  std::string temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                          ".quorvel-report-XXXXXX";
  // Every allocation comes before the file is made, so none can fail
  // while it stands with no one to remove it.
  std::string target = path;
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return errno;
  // The group too, where we may give it: a file made readable to a group
  // (a collector's, say) must stay readable to it. Where the owner is not
  // in that group the system refuses, and the file gets ours, as a new
  // file would.
  // Asked only when it would change something, so a run that keeps its
  // own group makes no call that a sandbox may forbid.
  struct stat made {};
  if (replacing && ::fstat(fd, &made) == 0 && made.st_gid != old.st_gid) {
    if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
      // Refused: the new file keeps the group it was made with.
    }
  }
  return Replacement(std::move(target), std::move(temporary), fd, mode);
}

Replacement::Replacement(Replacement&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(other.fd_),
      mode_(other.mode_) {
  other.fd_ = -1;
  other.temporary_.clear();
}

Replacement::~Replacement() { abandon(); }

void Replacement::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

int Replacement::finish(bool durable, bool (*stopping)()) {
  int error = 0;
  if (::fchmod(fd_, mode_) != 0 || (durable && ::fsync(fd_) != 0)) error = errno;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (error == 0 && !closed) error = errno;
  if (error == 0 && stopping != nullptr && stopping()) error = EINTR;
  if (error == 0 && ::rename(temporary_.c_str(), path_.c_str()) != 0) error = errno;
  if (error == 0) {
    temporary_.clear();
    return 0;
  }
  abandon();
  return error;
}

}  // namespace quorvel::history
