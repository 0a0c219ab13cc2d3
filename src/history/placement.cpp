#include "history/placement.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/components.h"
#include "core/paths.h"
#include "core/report_files.h"
#include "core/report_names.h"
#include "history/report_name.h"

namespace quorvel::history {

namespace {

// The name that a chain of symbolic links ends at, existing or not.
std::optional<std::string> link_target(std::string path) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    const std::size_t slash = path.find_last_of('/');
    path = target.starts_with('/') || slash == std::string::npos
               ? target
               : path.substr(0, slash + 1) + target;
  }
  errno = ELOOP;
  return std::nullopt;
}

// The path with every link and "." or ".." resolved, as far as it exists;
// the rest, still to be made, is taken as written, its "." and ".." applied.
std::optional<std::string> resolved(const std::string& path) {
  std::string existing = path;
  std::vector<std::string> rest;  // the names below `existing`, last first
  for (;;) {
    if (char* real = ::realpath(existing.empty() ? "." : existing.c_str(), nullptr)) {
      std::string whole(real);
      std::free(real);
      for (auto name = rest.rbegin(); name != rest.rend(); ++name) {
        if (*name == "." || name->empty()) continue;
        if (*name == "..") {
          whole.erase(std::max<std::size_t>(whole.find_last_of('/'), 1));
        } else {
          whole += (whole == "/" ? "" : "/") + *name;
        }
      }
      return whole;
    }
    if (errno != ENOENT || existing.empty() || existing == "/") return std::nullopt;
    const std::size_t slash = existing.find_last_of('/');
    rest.push_back(slash == std::string::npos ? existing : existing.substr(slash + 1));
    existing = slash == std::string::npos ? "" : existing.substr(0, slash == 0 ? 1 : slash);
  }
}

// Every folder that the reader reads: the root, and each component and
// severity folder, the ones that are links to elsewhere included.
std::vector<std::string> tree_folders(const std::string& root) {
  std::vector<std::string> folders{root};
  for (Component component : kComponents) {
    const std::string folder = root + "/" + std::string(component_name(component));
    folders.push_back(folder);
    for (Severity severity : kSeverities) {
      folders.push_back(report_folder(root, component, severity));
    }
  }
  return folders;
}

// One path looked for by leads_to_a_report().
struct Guarded {
  std::string path;
  struct stat target {};
  bool exists = false;
  std::optional<std::string> where;  // for a name still free: where it ends
};

}  // namespace

std::variant<OutputTarget, std::string> output_target(const std::string& path) {
  if (path == "-") return OutputTarget{OutputTarget::Kind::standard_output, {}};
  struct stat status {};
  struct stat output {};
  if (::stat(path.c_str(), &status) == 0) {
    // /dev/stdout, or any other name of it, whatever it is.
    if (::fstat(STDOUT_FILENO, &output) == 0 && output.st_dev == status.st_dev &&
        output.st_ino == status.st_ino) {
      return OutputTarget{OutputTarget::Kind::standard_output, {}};
    }
    if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
      return OutputTarget{OutputTarget::Kind::through, path};
    }
    if (!S_ISREG(status.st_mode)) {
      return path + (S_ISDIR(status.st_mode) ? " is a folder"
                                             : " is neither a file, a FIFO nor a "
                                               "character device");
    }
  } else if (errno != ENOENT) {
    return failure(path, errno);
  }
  const std::optional<std::string> target = link_target(path);
  if (!target) return failure(path, errno);
  return OutputTarget{OutputTarget::Kind::replace, *target};
}

bool inside_tree(const std::string& path, const std::string& root) {
  const std::optional<std::string> file = resolved(path);
  if (!file) return false;
  const std::vector<std::string> folders = tree_folders(root);
  // Folders not made yet count as where the monitor would make them.
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
    const std::optional<std::string> tree = resolved(folder);
    if (!tree) return false;
    return *file == *tree || file->starts_with(*tree == "/" ? *tree : *tree + "/");
  });
}

bool on_the_way_to_tree(const std::string& path, const std::string& root) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 || errno != ENOENT) return false;
  const std::optional<std::string> file = resolved(path);
  if (!file) return false;
  const std::vector<std::string> folders = tree_folders(root);
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
    const std::optional<std::string> tree = resolved(folder);
    return tree && tree->starts_with(*file + "/");
  });
}

std::optional<std::size_t> leads_to_a_report(const std::vector<std::string>& paths,
                                             const std::string& root) {
  std::vector<Guarded> guarded;
  for (const std::string& path : paths) {
    Guarded one{path, {}, false, std::nullopt};
    one.exists = ::stat(path.c_str(), &one.target) == 0;
    const std::optional<std::string> end = one.exists ? std::nullopt : link_target(path);
    one.where = end ? resolved(*end) : std::nullopt;
    guarded.push_back(std::move(one));
  }
  // A plain file in a folder is the report itself, and no other name of a
  // file with a single link; only a file with several links, or a link,
  // needs its status to be asked. A year of reports is a million names.
  const bool any_hard_links = std::any_of(guarded.begin(), guarded.end(), [](const Guarded& g) {
    return g.exists && g.target.st_nlink > 1;
  });
  for (Component component : kComponents) {
    for (Severity severity : kSeverities) {
      const std::string folder = report_folder(root, component, severity);
      DIR* listing = ::opendir(folder.c_str());
      if (listing == nullptr) continue;
      std::optional<std::size_t> found;
      while (const dirent* item = ::readdir(listing)) {
        if (item->d_type == DT_REG && !any_hard_links) continue;
        if (!parse_report_name(item->d_name)) continue;
        const std::string name = folder + "/" + item->d_name;
        struct stat link {};
        struct stat status {};
        const bool leads = ::stat(name.c_str(), &status) == 0;
        const bool linked = ::lstat(name.c_str(), &link) == 0;
        for (std::size_t index = 0; index < guarded.size() && !found; ++index) {
          const Guarded& one = guarded[index];
          bool hit = false;
          if (one.exists) {
            hit =
                (linked && same_file(link, one.target)) || (leads && same_file(status, one.target));
          } else if (!leads && one.where) {
            const std::optional<std::string> name_end = link_target(name);
            hit = name_end && resolved(*name_end) == one.where;
          }
          if (hit) found = index;
        }
        if (found) break;
      }
      ::closedir(listing);
      if (found) return found;
    }
  }
  return std::nullopt;
}

bool yet_to_be_made(std::string folder) {
  struct stat status {};
  while (::lstat(folder.c_str(), &status) != 0) {
    const std::size_t slash = folder.find_last_of('/');
    if (errno != ENOENT || slash == std::string::npos) return false;
    folder.erase(slash == 0 ? 1 : slash);
  }
  return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<std::string> sort_folder(const std::string& root) {
  const std::string folder = temporary_folder();
  if (!inside_tree(folder, root)) return folder;
  if (!inside_tree("/tmp", root)) return "/tmp";
  return std::nullopt;
}

}  // namespace quorvel::history
