#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "alertlog/diagnostics.h"
#include "checks/rules.h"
#include "history/history.h"

namespace quorvel::history {

namespace {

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

std::optional<std::string> write_file(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return path + ": " + std::strerror(errno);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int write_error = errno;
  if (std::fclose(file) != 0) return path + ": " + std::strerror(errno);
  if (!written) return path + ": " + std::strerror(write_error);
  return std::nullopt;
}

void write_outputs(const Options& options, Gathered& gathered) {
  switch (options.format) {
    case Format::summary:
      write_summary(stdout, gathered, ::isatty(STDOUT_FILENO) == 1 && colour_wanted(),
                    terminal_width());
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
  if (!flush_output(stdout)) {
    gathered.problems.push_back(std::string("stdout: ") + std::strerror(output_failure()));
  }
}

int report(const Options& options) {
  const std::optional<std::string> root =
      options.root.empty() ? default_root() : std::optional<std::string>(options.root);
  if (!root) {
    write_record(stderr, Level::error, "HOME: not set, and the account database has no entry");
    return 1;
  }
  struct stat status {};
  const int root_error = ::stat(root->c_str(), &status) != 0 ? errno
                         : S_ISDIR(status.st_mode)           ? 0
                                                             : ENOTDIR;
  if (root_error != 0) {
    write_record(stderr, Level::error, *root + ": " + std::strerror(root_error));
    return 1;
  }
  Gathered gathered = gather(options, *root);
  write_outputs(options, gathered);
  // Problems come after everything that could be read has been reported.
  for (const std::string& problem : gathered.problems) write_record(stderr, Level::error, problem);
  return gathered.problems.empty() ? 0 : 1;
}

}  // namespace

int run(int argc, char** argv) {
  if (!open_standard_streams()) return 1;
  const Command command = parse_command(argc, argv);
  switch (command.kind) {
    case Command::Kind::help:
      std::fputs(kUsage, stdout);
      return 0;
    case Command::Kind::version:
      std::puts("quorvel-report " QUORVEL_VERSION);
      return 0;
    case Command::Kind::usage_error:
      std::fprintf(stderr, "quorvel-report: %s\n%s", command.error.c_str(), kUsage);
      return 2;
    case Command::Kind::run:
      break;
  }
  return report(command.options);
}

}  // namespace quorvel::history
