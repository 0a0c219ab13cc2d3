#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <string_view>
#include <variant>
#include <vector>

#include "core/colours.h"
#include "core/escaping.h"
#include "core/io.h"
#include "core/paths.h"
#include "core/records.h"
#include "core/report_files.h"
#include "history/gather.h"
#include "history/locked_read.h"
#include "history/options.h"
#include "history/output_file.h"
#include "history/outputs.h"
#include "history/placement.h"
#include "history/refresh.h"
#include "history/replacement.h"
#include "history/run.h"
#include "history/sink.h"
#include "history/stops.h"
#include "history/tree_lock.h"

namespace quorvel::history {

namespace {

void write_record(std::string_view message, Level level = Level::error) {
  Sink err(STDERR_FILENO);
  err.put(record_line(level, message));
  (void)err.flush();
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

// Colour on a terminal that can show it, unless NO_COLOR asks for none.
bool colour_output() {
  const char* term = std::getenv("TERM");
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  return ::isatty(STDOUT_FILENO) == 1 && colour_wanted() && !dumb;
}

// Set once at start: whether a closed pipe on standard output ends the run
// by SIGPIPE, as it ends the standard tools. Only when the parent had not
// set SIGPIPE aside: then, as for them, the failed write is an error.
bool pipe_ends_run = true;

// The status that ends the run by SIGPIPE instead of exiting.
constexpr int kEndBySigpipe = -1;

// `note`, when there is one, stands in for the table, and goes to standard
// error beside the exports, which stay well-formed.
void write_outputs(const Options& options, const std::string& root,
                   const std::optional<OutputTarget>& picture, Gathered& gathered, Sink& out,
                   const std::string& note, bool to_stdout) {
  if (!note.empty() && options.format != Format::summary) {
    Sink err(STDERR_FILENO);
    err.put(note);
    (void)err.flush();
  }
  switch (options.format) {
    case Format::summary:
      if (note.empty()) {
        // A file named by --output gets neither colour nor the terminal's width.
        write_summary(out, gathered, to_stdout && colour_output(),
                      to_stdout ? terminal_width() : 80);
      } else {
        out.put(note);
      }
      break;
    case Format::jsonl:
      write_jsonl(out, gathered, options, root);
      break;
    case Format::csv:
      write_csv(out, gathered, options, root);
      break;
    case Format::openmetrics:
      break;  // counted apart, see report()
  }
  // The picture is written even when standard output has failed (a reader
  // that took its first lines and left): it needs nothing from it.
  if (picture) {
    (void)out.flush();  // the text before the picture, where both go one way
    if (auto failed = write_picture(*picture, out, svg_picture(gathered))) {
      gathered.problems.push_back(std::move(*failed));
    }
  }
  // A file named by --output is finished, and its failure told, by its OutputFile.
  if (to_stdout && !out.flush() && !(out.error() == EPIPE && pipe_ends_run)) {
    gathered.problems.push_back(Problem::system("stdout", out.error()));
  }
}

// Says why a file named by `option` is refused; status 2 follows.
void refuse(const std::string& option, const std::string& reason) {
  Sink err(STDERR_FILENO);
  err.put("quorvel-report: " + option + ": " + escaped(reason) + "; nothing written\n");
  (void)err.flush();
}

// Where a file named by `option` goes, or nullopt once refused: the report
// tree is only read, so nothing is written into it, on the way to it, or
// over any name of a report.
std::optional<OutputTarget> checked_target(const std::string& option, const std::string& path,
                                           const std::string& root) {
  auto target = output_target(path);
  if (const std::string* refused = std::get_if<std::string>(&target)) {
    refuse(option, *refused);
    return std::nullopt;
  }
  const OutputTarget& found = std::get<OutputTarget>(target);
  const bool to_a_path = found.kind != OutputTarget::Kind::standard_output;
  std::string refused;
  if (to_a_path && inside_tree(found.path, root)) {
    refused = " lies inside the report tree ";
  } else if (to_a_path && on_the_way_to_tree(found.path, root)) {
    refused = " is a folder still to be made on the way to the report tree ";
  }
  if (!refused.empty()) {
    Sink err(STDERR_FILENO);
    err.put("quorvel-report: " + option + ": " + escaped(path + refused + root) + "\n");
    (void)err.flush();
    return std::nullopt;
  }
  return found;
}

// Two spellings of one name ("z", "./z", "a/../z"), told without the file.
// The working folder comes from getcwd, not std::filesystem::absolute: the
// C++ library's file calls are built with 32-bit times on 32-bit ARM, and
// only its path arithmetic is used here.
bool same_name(const std::string& one, const std::string& other) {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return one == other;
  const std::filesystem::path here(cwd.get());
  return (here / one).lexically_normal() == (here / other).lexically_normal();
}

// "--a and --b" when two of the files to be replaced are one (the same
// final name, or two names of one file), else nullopt.
std::optional<std::string> same_replaced_file(
    const std::vector<std::pair<const char*, std::optional<OutputTarget>>>& targets) {
  for (std::size_t a = 0; a < targets.size(); ++a) {
    for (std::size_t b = a + 1; b < targets.size(); ++b) {
      const std::optional<OutputTarget>& one = targets[a].second;
      const std::optional<OutputTarget>& other = targets[b].second;
      if (!one || !other || one->kind != OutputTarget::Kind::replace ||
          other->kind != OutputTarget::Kind::replace) {
        continue;
      }
      struct stat first {};
      struct stat second {};
      const bool same = same_name(one->path, other->path) ||
                        (::stat(one->path.c_str(), &first) == 0 &&
                         ::stat(other->path.c_str(), &second) == 0 && same_file(first, second));
      if (same) return std::string(targets[a].first) + " and " + targets[b].first;
    }
  }
  return std::nullopt;
}

// Files whose status changed after this may change again unseen in the
// same tick of the file system's clock: the state does not vouch for them.
std::int64_t settled_before() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - kSettleNanoseconds;
}

int report(const Options& options) {
  LockPolicy locks;
  if (options.lock_wait) locks.per_run = *options.lock_wait;
  start_lock_budget(locks);
  // From the run's start, as the unit's timeout counts.
  const ReadingBudget budget = ReadingBudget::lasting(
      options.time_limit ? std::chrono::milliseconds(*options.time_limit) : kReadingBudget);
  const std::optional<std::string> root =
      options.root.empty() ? default_root() : std::optional<std::string>(options.root);
  if (!root) {
    write_record(kHomeNotSet);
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
  // The monitor makes its report root with the first save, so a missing
  // default root only means that no run has ended yet; a root that was
  // asked for by name and is missing stays an error.
  const bool no_reports_yet = options.root.empty() && root_error == ENOENT && yet_to_be_made(*root);
  if (list_error != 0 && !no_reports_yet) {
    write_record(failure(*root, list_error));
    return 1;
  }
  std::optional<OutputTarget> picture;
  if (!options.svg_path.empty()) {
    picture = checked_target("--svg", options.svg_path, *root);
    if (!picture) return 2;
  }
  std::optional<OutputTarget> output;
  if (!options.output_path.empty()) {
    output = checked_target("--output", options.output_path, *root);
    if (!output) return 2;
  }
  std::optional<OutputTarget> state;
  if (!options.state_path.empty()) {
    state = checked_target("--state", options.state_path, *root);
    if (!state) return 2;
    if (state->kind != OutputTarget::Kind::replace) {
      refuse("--state", options.state_path + " is not a regular file nor a free name");
      return 2;
    }
  }
  // Nothing written may be, or lead to, a report: one look through the tree.
  std::vector<std::string> options_checked;
  std::vector<std::string> paths_checked;
  const auto check = [&](const char* option, const std::string& path,
                         const std::optional<OutputTarget>& target) {
    if (target && target->kind != OutputTarget::Kind::standard_output) {
      options_checked.push_back(option);
      paths_checked.push_back(path);
    }
  };
  check("--svg", options.svg_path, picture);
  check("--output", options.output_path, output);
  check("--state", options.state_path, state);
  if (const auto clash =
          same_replaced_file({{"--svg", picture}, {"--output", output}, {"--state", state}})) {
    refuse(*clash, "two outputs would replace one file, and only the last would stay");
    return 2;
  }
  if (const auto found = leads_to_a_report(paths_checked, *root)) {
    Sink err(STDERR_FILENO);
    err.put(
        "quorvel-report: " + options_checked[*found] + ": " +
        escaped(paths_checked[*found] + " is, or leads to, a report file of the tree " + *root) +
        "\n");
    (void)err.flush();
    return 2;
  }
  // What a run killed before it could clean up left beside the files to
  // be replaced goes first; the report tree is never among those folders.
  for (const std::optional<OutputTarget>* target : {&picture, &output, &state}) {
    if (*target && (*target)->kind == OutputTarget::Kind::replace) {
      remove_stale_temporaries((*target)->path);
    }
  }
  // The state's temporary file outlives no run either. Its stops are noted
  // from before the output's temporary file is made to after the state is
  // put in place, which comes after the output's.
  std::optional<StopsNoted> state_stops;
  if (state) state_stops.emplace();
  OutputFile file;
  if (output) {
    if (auto failed = file.open(*output)) {
      write_record(failed->text());
      return 1;
    }
  }
  Sink out(file.fd());
  // Held from before the listing to the run's end: the tidy joins no day
  // meanwhile (see tree_lock.h).
  TreeLock tree_lock;
  const std::optional<Problem> lock_problem = no_reports_yet ? std::nullopt : tree_lock.take(*root);
  if (options.format == Format::openmetrics) {
    // Without a state nothing read could be kept: the reading then has no
    // budget. A state is read even where the default tree is not there,
    // but only read (see tree_away below): not even its temporary file is
    // made, which a full or read-only disk would refuse.
    Refresh refresh = state            ? refresh_tree(*root, state->path, settled_before(), budget,
                                           no_reports_yet ? KeepState::yes : KeepState::no)
                      : no_reports_yet ? Refresh{}
                                       : refresh_tree(*root, std::string(), settled_before());
    // A default tree that is not there while the state counts entries of
    // it is most likely a home not mounted at this moment, rarely one
    // removed whole. Its counts are published as the state has them, never
    // lower, and the state is kept as it was: put in place without the
    // tree's files, it would count them again once they are back.
    if (no_reports_yet && refresh.counts.tally.total() > 0) {
      write_record(Problem::system(*root, ENOENT).text() +
                       "; the counts are the state's, kept as they were until it is back",
                   Level::warning);
    }
    if (refresh.unpublishable) {
      file.abandon();
      for (const Problem& problem : refresh.counts.problems) write_record(problem.text());
      return 1;
    }
    if (refresh.cut) {
      // Nothing is published: the counts are only part of the tree's. The
      // checkpoint goes in place, and the next run goes on from it.
      file.abandon();
      refresh.put_state_in_place();
      for (const Problem& problem : refresh.counts.problems) write_record(problem.text());
      if (!reading_stopped()) {
        write_record("reading stopped at the time limit, report files read: " +
                     std::to_string(refresh.read) + "; the next run with " + escaped(state->path) +
                     " goes on from them");
      }
      return 1;
    }
    out.put(exposition(refresh.counts, options.labels));
    std::vector<Problem> problems = refresh.counts.problems;
    if (lock_problem) problems.insert(problems.begin(), *lock_problem);
    const std::optional<Problem> output_failed = file.close(out);
    if (output_failed) problems.push_back(*output_failed);
    const bool stdout_failed = file.is_stdout() && !out.flush();
    if (stdout_failed && !(out.error() == EPIPE && pipe_ends_run)) {
      problems.push_back(Problem::system("stdout", out.error()));
    }
    // The state only once the counts are out: a state put in place while
    // the output was not would vouch, at the next refresh, for counts
    // that were never published.
    if (!output_failed && !stdout_failed) {
      const std::size_t before = refresh.counts.problems.size();
      refresh.put_state_in_place();
      for (std::size_t at = before; at < refresh.counts.problems.size(); ++at) {
        problems.push_back(refresh.counts.problems[at]);
      }
    }
    for (const Problem& problem : problems) write_record(problem.text());
    if (out.error() == EPIPE && pipe_ends_run && !output) return kEndBySigpipe;
    return problems.empty() ? 0 : 1;
  }
  Gathered gathered = no_reports_yet ? Gathered{} : gather(options, *root, sort_folder(*root));
  if (lock_problem) gathered.problems.insert(gathered.problems.begin(), *lock_problem);
  const std::string note = no_reports_yet
                               ? "no reports yet: quorvel saves them in " + escaped(*root) +
                                     " when a monitoring run ends with Ctrl+C\n"
                               : std::string();
  write_outputs(options, *root, picture, gathered, out, note, file.is_stdout());
  if (auto failed = file.close(out)) gathered.problems.push_back(std::move(*failed));
  // Problems come after everything that could be read has been reported.
  for (const std::string& name : gathered.skipped) write_record(name, Level::warning);
  for (const Problem& problem : gathered.problems) write_record(problem.text());
  if (out.error() == EPIPE && pipe_ends_run) return kEndBySigpipe;
  // Files skipped, and nothing else found: the run found nothing it could
  // read, which is not the quiet success of an empty tree.
  const bool only_skipped = !gathered.skipped.empty() && gathered.tally.total() == 0;
  return gathered.problems.empty() && !only_skipped ? 0 : 1;
}

// 0 once standard output has taken everything, else 1 with its reason.
int finish_output(Sink& out) {
  if (out.flush()) return 0;
  if (out.error() == EPIPE && pipe_ends_run) return kEndBySigpipe;
  write_record(failure("stdout", out.error()));
  return 1;
}

// Ends the process by SIGPIPE, as a write to the closed pipe would have,
// quietly: the reader that left wanted no more, and the shell knows the
// signal. Returns 1 only if the signal could not end it.
int end_by_sigpipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
  std::raise(SIGPIPE);
  return 1;
}

int run_command(int argc, char** argv) {
  const Command command = parse_command(argc, argv);
  Sink out(STDOUT_FILENO);
  switch (command.kind) {
    case Command::Kind::help:
      out.put(kUsage);
      return finish_output(out);
    case Command::Kind::version:
      out.put("quorvel-report " QUORVEL_VERSION "\n");
      return finish_output(out);
    case Command::Kind::usage_error: {
      Sink err(STDERR_FILENO);
      err.put("quorvel-report: " + escaped(command.error) + "\n" + kUsage);
      (void)err.flush();
      return 2;
    }
    case Command::Kind::run:
      break;
  }
  return report(command.options);
}

// The command, with no exception let out: memory that runs out anywhere
// ends the run with a record that says so, and status 1. What was written
// before stands, and no temporary file is left (see replace_file).
int guarded_command(int argc, char** argv) {
  // Written without any allocation of its own, which could fail again.
  static constexpr std::string_view kOutOfMemory =
      "ERROR:root:out of memory: Cannot allocate memory\n";
  try {
    return run_command(argc, argv);
  } catch (const std::bad_alloc&) {
    (void)write_all(STDERR_FILENO, kOutOfMemory);
  } catch (const std::exception& error) {
    try {
      write_record(error.what());
    } catch (const std::bad_alloc&) {
      (void)write_all(STDERR_FILENO, kOutOfMemory);
    }
  }
  return 1;
}

}  // namespace

int run(int argc, char** argv) {
  if (!open_standard_streams()) {
    write_record(failure("stdout", EBADF));
    return 1;
  }
  // A reader that leaves early makes a failed write, not the end: the
  // picture may still be owed. The run ends by SIGPIPE afterwards.
  pipe_ends_run = std::signal(SIGPIPE, SIG_IGN) != SIG_IGN;
  // A file size limit makes a write fail with EFBIG, which is reported
  // with its path like any failed write, instead of ending the run
  // without a word and leaving half a file.
  std::signal(SIGXFSZ, SIG_IGN);
  const int status = guarded_command(argc, argv);
  return status == kEndBySigpipe ? end_by_sigpipe() : status;
}

}  // namespace quorvel::history
