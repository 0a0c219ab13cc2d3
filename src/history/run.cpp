#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "history/history.h"

namespace quorvel::history {

namespace {

void write_record(std::string_view message) {
  const std::string line = record_line(Level::error, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The errno of standard output's first failed flush, or 0.
int g_output_failure = 0;

// Flushes standard output; false when it has failed, now or before.
bool flush_output() {
  if (g_output_failure != 0) return false;
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
  // A failed write inside an earlier call leaves only the error flag; the
  // stream's own reason is then gone, and EIO stands in.
  g_output_failure = errno != 0 ? errno : EIO;
  return false;
}

// The monitor's own report root, below the home it would use.
std::optional<std::string> default_root() {
  const std::optional<std::string> home = home_directory();
  if (!home) return std::nullopt;
  return report_root(*home);
}

std::size_t terminal_width() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// The picture goes to a temporary file beside its target and is renamed
// into place, so a failed write never leaves half a picture, nor half of
// whatever stood there before.
std::optional<std::string> write_file(const std::string& path, const std::string& text) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return path + ": " + std::strerror(errno);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  bool done = ::fchmod(fd, 0666 & ~mask) == 0;
  for (std::size_t at = 0; done && at < text.size();) {
    const ssize_t written = ::write(fd, text.data() + at, text.size() - at);
    if (written < 0 && errno == EINTR) continue;
    done = written > 0;
    if (done) at += static_cast<std::size_t>(written);
  }
  const int write_error = done ? 0 : (errno != 0 ? errno : EIO);
  const bool closed = ::close(fd) == 0;
  const int error = write_error != 0 ? write_error : closed ? 0 : errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) == 0) return std::nullopt;
  const int failed = error != 0 ? error : errno;
  ::unlink(temporary.c_str());
  return path + ": " + std::strerror(failed);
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

// The reader promises never to change the report tree: a picture inside it
// could overwrite a report, or add a file to it.
bool inside(const std::string& path, const std::string& root) {
  const std::optional<std::string> file = resolved(path);
  const std::optional<std::string> tree = resolved(root);
  if (!file || !tree) return false;
  return *file == *tree || file->starts_with(*tree == "/" ? *tree : *tree + "/");
}

// Colour on a terminal that can show it, unless NO_COLOR asks for none.
bool colour_output() {
  const char* term = std::getenv("TERM");
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  return ::isatty(STDOUT_FILENO) == 1 && colour_wanted() && !dumb;
}

void write_outputs(const Options& options, Gathered& gathered) {
  switch (options.format) {
    case Format::summary:
      write_summary(stdout, gathered, colour_output(), terminal_width());
      break;
    case Format::jsonl:
      write_jsonl(stdout, gathered);
      break;
    case Format::csv:
      write_csv(stdout, gathered);
      break;
  }
  if (!options.svg_path.empty()) {
    if (auto failed = write_file(options.svg_path, svg_picture(gathered))) {
      gathered.problems.push_back(*failed);
    }
  }
  if (!flush_output()) {
    gathered.problems.push_back(std::string("stdout: ") + std::strerror(g_output_failure));
  }
}

int report(const Options& options) {
  const std::optional<std::string> root =
      options.root.empty() ? default_root() : std::optional<std::string>(options.root);
  if (!root) {
    write_record("HOME: not set, and the account database has no entry");
    return 1;
  }
  struct stat status {};
  const int root_error = ::stat(root->c_str(), &status) != 0 ? errno
                         : S_ISDIR(status.st_mode)           ? 0
                                                             : ENOTDIR;
  // A root that cannot be listed is one problem, not one per folder below.
  DIR* listing = root_error == 0 ? ::opendir(root->c_str()) : nullptr;
  const int list_error = root_error != 0 ? root_error : listing == nullptr ? errno : 0;
  if (listing != nullptr) ::closedir(listing);
  if (list_error != 0) {
    write_record(*root + ": " + std::strerror(list_error));
    return 1;
  }
  if (!options.svg_path.empty() && inside(options.svg_path, *root)) {
    std::fprintf(stderr, "quorvel-report: --svg: %s lies inside the report tree %s\n",
                 options.svg_path.c_str(), root->c_str());
    return 2;
  }
  Gathered gathered = gather(options, *root);
  write_outputs(options, gathered);
  // Problems come after everything that could be read has been reported.
  for (const std::string& problem : gathered.problems) write_record(problem);
  return gathered.problems.empty() ? 0 : 1;
}

// 0 once standard output has taken everything, else 1 with its reason.
int finish_output() {
  if (flush_output()) return 0;
  write_record(std::string("stdout: ") + std::strerror(g_output_failure));
  return 1;
}

}  // namespace

int run(int argc, char** argv) {
  if (!open_standard_streams()) {
    write_record(std::string("stdout: ") + std::strerror(EBADF));
    return 1;
  }
  const Command command = parse_command(argc, argv);
  switch (command.kind) {
    case Command::Kind::help:
      std::fputs(kUsage, stdout);
      return finish_output();
    case Command::Kind::version:
      std::puts("quorvel-report " QUORVEL_VERSION);
      return finish_output();
    case Command::Kind::usage_error:
      std::fprintf(stderr, "quorvel-report: %s\n%s", command.error.c_str(), kUsage);
      return 2;
    case Command::Kind::run:
      break;
  }
  return report(command.options);
}

}  // namespace quorvel::history
