#include "history/replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace quorvel::history {

namespace {

constexpr std::string_view kTemporaryPrefix = ".quorvel-report-";

// The process id of a name of the temporary files' own form, or 0.
pid_t temporary_owner(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return 0;
  name.remove_prefix(kTemporaryPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 10 || name[0] == '0') return 0;
  long long pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  const std::string_view made = name.substr(dash + 1);  // what mkstemp put for the Xs
  const bool six =
      made.size() == 6 && std::all_of(made.begin(), made.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      });
  return six && pid <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

void remove_stale_temporaries(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const int listed = ::dup(fd);
  DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
  if (listing == nullptr) {
    if (listed >= 0) ::close(listed);
    ::close(fd);
    return;
  }
  while (const dirent* item = ::readdir(listing)) {
    const pid_t owner = temporary_owner(item->d_name);
    if (owner <= 0 || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    struct stat status {};
    if (::fstatat(fd, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(status.st_mode)) ::unlinkat(fd, item->d_name, 0);
  }
  ::closedir(listing);
  ::close(fd);
}

std::variant<Replacement, int> Replacement::begin(const std::string& path, mode_t fresh_mode,
                                                  Kept kept) {
  struct stat old {};
  const bool replacing = kept == Kept::mode_and_group && ::stat(path.c_str(), &old) == 0;
  const mode_t mode = replacing ? old.st_mode & 0777 : fresh_mode & 0777;
  const std::size_t slash = path.find_last_of('/');
  std::string temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                          std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-XXXXXX";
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
