#include <unistd.h>

#include <csignal>
#include <ctime>
#include <new>
#include <string>

#include "core/entry_time.h"
#include "core/escaping.h"
#include "core/io.h"
#include "core/paths.h"
#include "core/report_files.h"
#include "tidy/options.h"
#include "tidy/tidy.h"

namespace {

using quorvel::escaped;
using quorvel::write_all;

void on_stop(int /*signal*/) { quorvel::tidy::note_stop(); }

// SIGTERM, SIGINT and SIGHUP only take note; one that the parent left
// ignored stays ignored, as whoever started the run asked.
void take_note_of_stops() {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction noted {};
    noted.sa_handler = on_stop;
    sigemptyset(&noted.sa_mask);
    (void)::sigaction(signal, &noted, nullptr);
  }
}

void say(const std::string& line) {
  (void)write_all(STDERR_FILENO, "quorvel-tidy: " + line + "\n");
}

int run(int argc, char** argv) {
  const quorvel::tidy::Command command = quorvel::tidy::parse_command(argc, argv);
  switch (command.kind) {
    case quorvel::tidy::Command::Kind::help:
      return write_all(STDOUT_FILENO, quorvel::tidy::kUsage) ? 0 : 1;
    case quorvel::tidy::Command::Kind::version:
      return write_all(STDOUT_FILENO, "quorvel-tidy " QUORVEL_VERSION "\n") ? 0 : 1;
    case quorvel::tidy::Command::Kind::usage_error:
      (void)write_all(STDERR_FILENO,
                      "quorvel-tidy: " + escaped(command.error) + "\n" + quorvel::tidy::kUsage);
      return 2;
    case quorvel::tidy::Command::Kind::run:
      break;
  }
  std::string root = command.options.root;
  if (root.empty()) {
    const auto home = quorvel::home_directory();
    if (!home) {
      say(std::string(quorvel::kHomeNotSet));
      return 1;
    }
    root = quorvel::report_root(*home);
  }
  const std::string now = quorvel::file_time(std::time(nullptr));
  if (now.empty()) {
    say(quorvel::time_failure(std::time(nullptr)));
    return 1;
  }
  return quorvel::tidy::tidy_tree(root, command.options, now.substr(0, 10),
                                  [](const std::string& line) { say(escaped(line)); });
}

}  // namespace

int main(int argc, char** argv) {
  if (!quorvel::open_standard_streams()) return 1;
  take_note_of_stops();
  // A file size limit makes the temporary's write fail with EFBIG, which
  // leaves the day as it was, instead of ending the run unseen.
  std::signal(SIGXFSZ, SIG_IGN);
  // A closed standard error must not end the run between two steps.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    (void)write_all(STDERR_FILENO, "quorvel-tidy: out of memory\n");
  }
  return 1;
}
