#include "core/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvel {

std::string failure(const std::string& path, int error_number) {
  return path + ": " + std::strerror(error_number);
}

std::optional<std::string> home_directory() {
  // An empty HOME would put the reports at the file system's root.
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home);
  const passwd* account = getpwuid(getuid());
  if (account != nullptr && account->pw_dir != nullptr) return std::string(account->pw_dir);
  return std::nullopt;
}

std::string report_root(const std::string& home) { return home + "/Desktop/Quorvel/logs"; }

std::optional<std::string> make_folders(const std::string& folder) {
  // Each prefix that ends before a '/', then the whole path.
  for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string prefix = folder.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0777) != 0 &&
        errno != EEXIST) {
      return failure(folder, errno);
    }
    if (end == std::string::npos) break;
  }
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return failure(folder, errno);
  if (!S_ISDIR(status.st_mode)) return failure(folder, ENOTDIR);
  return std::nullopt;
}

bool open_standard_streams() {
  bool output_open = true;
  // In ascending order, so that /dev/null lands on the lowest free number,
  // which is the closed one.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) output_open = false;
    const int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  return output_open;
}

}  // namespace quorvel
