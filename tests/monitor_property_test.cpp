// The monitor against a generated adversary: a short script of runs, a
// stalled output, a stop at a random moment, a hostile tree at the report
// names, and hostile inheritance at exec. Each property checks one promise
// of the manual over the cases that RapidCheck generates; all share one
// generator (support/generators.h) and one driver, which plays a scenario
// against the scripted front end and keeps what it saw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alertlog/alertlog.h"
#include "checks/rules.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/generators.h"
#include "support/launch.h"
#include "support/pause.h"
#include "support/property.h"
#include "support/pty_session.h"
#include "support/screen_words.h"
#include "support/stalled_output.h"
#include "support/temp_dir.h"
#include "support/verdicts.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary

// The bound that a stop promises: it ends within 1 s, plus the one lock
// wait of a save. The slack only keeps a loaded machine from failing it.
constexpr std::chrono::milliseconds kStopBound{1000};
constexpr std::chrono::milliseconds kSlack{4000};
// A termination is never held up by a lock: about 1 s from the signal to
// the end, whatever is locked or stalled. A save that waited for its locks
// after all takes 5 s or more, so a second of slack cannot hide it.
constexpr std::chrono::seconds kTerminationBound{2};
// A second Ctrl+C ends a save's lock wait at once: the closing line comes
// within the same bound, not after the wait's 5 s.
constexpr std::chrono::milliseconds kSecondPressBound{2000};

// Readings that give one row of each severity: cpu red, memory yellow,
// disk green, network yellow (an outgoing drop).
const std::string kScript = "cpu 95\nmemory 72.4\ndisk 10\nnetwork 0 0 0 0 0 0 0 1\n";

// Polls `done` until it holds, for `bound` at most: a bound the program
// promises, not a measurement.
bool within(std::chrono::milliseconds bound, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    pause_ms(10);
  }
  return true;
}

// Another process's locks on the report names, for a while or for good.
class Locks {
 public:
  void hold(const fs::path& file, bool create) {
    const int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    const int fd = ::open(file.c_str(), flags, 0644);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fds_.push_back(fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  void release_after(int milliseconds) {
    releaser_ = std::thread([this, milliseconds] {
      pause_ms(milliseconds);
      release();
    });
  }
  void release() {
    const std::lock_guard<std::mutex> hold(mutex_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  ~Locks() {
    if (releaser_.joinable()) releaser_.join();
    release();
  }

 private:
  std::mutex mutex_;
  std::vector<int> fds_;
  std::thread releaser_;
};

// Names, kinds, sizes and contents of everything below `top`.
std::string tree_digest(const fs::path& top) {
  std::map<std::string, std::string> seen;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(top, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) != 0) continue;
    std::string& entry = seen[fs::relative(it->path(), top).string()];
    entry = std::to_string(status.st_mode) + " " + std::to_string(status.st_nlink) + " ";
    if (S_ISREG(status.st_mode)) entry += file_text(it->path());
  }
  std::string digest;
  for (const auto& [name, entry] : seen) digest += name + "=" + entry + "\n";
  return digest;
}

bool signal_ignored(pid_t pid, int signal_number) {
  const std::string status = file_text("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("SigIgn:\t");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  return ((mask >> (signal_number - 1)) & 1u) != 0;
}

// What one scenario did.
struct Seen {
  MonitorScenario scenario;
  int status = 0;
  bool ended_in_time = true;  // every stop ended within its bound
  std::string out;
  std::string err;
  bool records_may_be_given_up = false;  // termination while standard error stalled
  bool output_may_be_given_up = false;   // termination while standard output stalled
  int runs_ended_by_ctrl_c = 0;
  int expected_signal = 0;  // the signal that must end the program, or 0
  bool ignored_kept = true;
  bool flags_kept = true;
  bool outside_unchanged = true;
  std::vector<std::string> empty_reports;  // regular report files left empty
  int saved = 0;
  int lost = 0;
  int shown = 0;
  std::string trace;
};

// The scenario made playable: Ctrl+C ignored leaves only one run, ended by
// termination; the stall only matters for a stop in the run.
MonitorScenario playable(MonitorScenario s) {
  if (s.inherited == Inheritance::interrupt_ignored) {
    s.runs.resize(1);
    if (s.ending != Ending::hangup_in_run) s.ending = Ending::term_in_run;
  }
  const bool stop_in_run = s.ending == Ending::interrupt_in_run ||
                           s.ending == Ending::term_in_run || s.ending == Ending::hangup_in_run;
  if (!stop_in_run) s.stall = Stall::none;
  if (s.ending != Ending::interrupt_in_run) s.second = Second::none;
  return s;
}

Seen play(const MonitorScenario& generated) {
  Seen seen;
  const MonitorScenario s = playable(generated);
  seen.scenario = s;
  TempDir scratch;
  TempDir cwd;
  const fs::path home = scratch.path() / "home";
  const fs::path logs = home / "Desktop/Quorvel/logs";
  const fs::path decoy = scratch.path() / "decoy";
  fs::create_directories(decoy / "inner");
  std::ofstream(decoy / "target.txt") << "theirs";
  std::ofstream(decoy / "inner/other.txt") << "also theirs";
  std::ofstream(scratch.path() / "script") << kScript;

  // The tree at every memory/yellow name that a save may take.
  const fs::path yellow = logs / "memory/yellow";
  fs::create_directories(yellow);
  Locks locks;
  const std::time_t now = std::time(nullptr);
  for (std::time_t second = now - 1; second < now + 90; ++second) {
    const fs::path file =
        yellow / report_name(Component::memory, Severity::yellow, file_time(second));
    switch (s.planted) {
      case Planted::nothing:
        break;
      case Planted::symlink_outside:
        fs::create_symlink(decoy / "target.txt", file);
        break;
      case Planted::dangling_link:
        fs::create_symlink(decoy / ("missing-" + std::to_string(second)), file);
        break;
      case Planted::hard_link:
        fs::create_hard_link(decoy / "target.txt", file);
        break;
      case Planted::fifo:
        ::mkfifo(file.c_str(), 0600);
        break;
      case Planted::folder:
        fs::create_directory(file);
        break;
      case Planted::unreadable:
        std::ofstream(file).flush();
        fs::permissions(file, fs::perms::none);
        break;
    }
    if (s.hold == Hold::device && s.planted == Planted::nothing && ::geteuid() == 0) {
      ::mknod(file.c_str(), S_IFCHR | 0666, ::makedev(1, 3));
    }
    if (s.hold == Hold::lock_for_a_while || s.hold == Hold::lock_for_good) {
      locks.hold(file, s.planted == Planted::nothing);
    }
  }
  if (s.hold == Hold::read_only_folder) {
    fs::permissions(yellow, fs::perms::owner_read | fs::perms::owner_exec);
  }
  std::set<std::string> there_before;
  for (const auto& entry : fs::recursive_directory_iterator(logs)) {
    there_before.insert(entry.path().string());
  }
  const std::string decoy_before = tree_digest(decoy);

  // The streams: standard input on a pipe of the test's; standard output
  // and error on outputs that the test can stall, as the scenario says.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const bool terminal = s.stall == Stall::terminal;
  StalledOutput out(terminal ? StalledOutput::Kind::terminal : StalledOutput::Kind::pipe);
  std::unique_ptr<StalledOutput> err_sink;
  if (s.stall != Stall::shared_pipe)
    err_sink = std::make_unique<StalledOutput>(StalledOutput::Kind::pipe);
  StalledOutput& err = err_sink ? *err_sink : out;

  LaunchOptions launch;
  launch.program = QUORVEL_SCRIPTED;
  launch.cwd = cwd.path().string();
  launch.environment = {"HOME=" + home.string(),
                        "QUORVEL_SCRIPT=" + (scratch.path() / "script").string(), "NO_COLOR=1"};
  launch.in = Stream::descriptor(in[0]);
  if (terminal) {
    launch.terminal = out.terminal_name();
  } else {
    launch.out = out.stream();
  }
  if (err_sink) {
    launch.err = err_sink->stream();
  } else {
    launch.err_to_out = true;
  }
  if (s.hold == Hold::file_size_limit) launch.file_size_limit = 64;
  if (s.hold == Hold::every_lock_held) {
    launch.environment.push_back(std::string("LD_PRELOAD=") + QUORVEL_HELD_LOCKS);
    launch.environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
  }
  const Inheritance inherited = s.inherited;
  if (inherited == Inheritance::input_is_a_folder)
    launch.in = Stream::file(scratch.path().string());
  launch.prepare = [inherited] {
    switch (inherited) {
      case Inheritance::hangup_ignored:
        std::signal(SIGHUP, SIG_IGN);
        break;
      case Inheritance::interrupt_ignored:
        std::signal(SIGINT, SIG_IGN);
        break;
      case Inheritance::stops_blocked: {
        sigset_t stops;
        sigemptyset(&stops);
        for (int number : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigaddset(&stops, number);
        ::sigprocmask(SIG_BLOCK, &stops, nullptr);
        break;
      }
      case Inheritance::nonblocking_streams:
        for (int fd : {0, 1, 2}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        break;
      case Inheritance::many_descriptors: {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < 1200 && files.rlim_max >= 1200) {
          files.rlim_cur = 1200;
          ::setrlimit(RLIMIT_NOFILE, &files);
        }
        const int null_fd = ::open("/dev/null", O_RDONLY);
        for (int fd = 3; fd <= 1100; ++fd) {
          if (fd != null_fd) ::dup2(null_fd, fd);
        }
        break;
      }
      default:
        break;
    }
  };
  // The flags that the shared descriptions must still have at the end.
  const int nonblock = inherited == Inheritance::nonblocking_streams ? O_NONBLOCK : 0;
  std::vector<std::pair<int, int>> flags_expected;
  if (inherited != Inheritance::input_is_a_folder) {
    flags_expected.emplace_back(in[0], ::fcntl(in[0], F_GETFL) | nonblock);
  }
  if (!terminal)
    flags_expected.emplace_back(out.child_end(), ::fcntl(out.child_end(), F_GETFL) | nonblock);
  if (err_sink)
    flags_expected.emplace_back(err.child_end(), ::fcntl(err.child_end(), F_GETFL) | nonblock);

  if (s.hold == Hold::lock_for_a_while) locks.release_after(2000);
  Child child(launch);
  const auto type = [&](const std::string& keys) {
    (void)!::write(in[1], keys.data(), keys.size());
  };
  const auto count = [&](const std::string& text) { return occurrences(out.text(), text); };
  const auto note = [&](const std::string& what) { seen.trace += what + "; "; };
  std::chrono::seconds limit{60};  // for the end when no stop bounds it

  const auto stopped_in_time = [&](std::chrono::milliseconds bound) {
    limit = std::chrono::ceil<std::chrono::seconds>(bound);
  };
  const auto terminate_with = [&](int signal_number) {
    seen.expected_signal = signal_number;
    ::kill(child.pid(), signal_number);
    stopped_in_time(kTerminationBound);
  };

  if (inherited != Inheritance::input_is_a_folder) {
    for (std::size_t i = 0; i < s.runs.size(); ++i) {
      const MonitorRun& run = s.runs[i];
      const bool last = i + 1 == s.runs.size();
      if (!eventually([&] { return count(kChoicePrompt) >= static_cast<int>(i) + 1; })) {
        note("no menu " + std::to_string(i + 1));
        break;
      }
      const int prompts = count(kRunPromptStart);
      type(std::to_string(run.choice) + "\n");
      if (!eventually([&] { return count(kRunPromptStart) >= prompts + run.cycles; })) {
        note("the run never showed its prompts");
        break;
      }
      if (i == 0) {
        seen.ignored_kept =
            (inherited != Inheritance::hangup_ignored || signal_ignored(child.pid(), SIGHUP)) &&
            (inherited != Inheritance::interrupt_ignored || signal_ignored(child.pid(), SIGINT));
      }
      const bool stop_here =
          last && (s.ending == Ending::interrupt_in_run || s.ending == Ending::term_in_run ||
                   s.ending == Ending::hangup_in_run);
      if (!stop_here) {
        const int closings = count(kBackToMenu);
        ::kill(child.pid(), SIGINT);
        ++seen.runs_ended_by_ctrl_c;
        if (!within(kStopBound + kLockPatience + kSlack,
                    [&] { return count(kBackToMenu) > closings; })) {
          note("no closing line within its bound");
          seen.ended_in_time = false;
        }
        continue;
      }
      if (s.stall == Stall::stdout_pipe || s.stall == Stall::terminal) {
        out.stall();
      } else if (s.stall == Stall::stderr_pipe || s.stall == Stall::shared_pipe) {
        err.stall();
      }
      pause_ms(s.stop_delay_ms);
      if (s.ending == Ending::interrupt_in_run) {
        const int closings = count(kBackToMenu);
        ::kill(child.pid(), SIGINT);
        ++seen.runs_ended_by_ctrl_c;
        pause_ms(200);
        out.flow();
        err.flow();
        if (s.second != Second::none) {
          // While the save waits for its locks (every one is held).
          pause_ms(300);
          if (s.second == Second::terminate) {
            --seen.runs_ended_by_ctrl_c;  // it ends without its closing line
            seen.output_may_be_given_up = s.stall != Stall::none && s.stall != Stall::stderr_pipe;
            seen.records_may_be_given_up =
                s.stall == Stall::stderr_pipe || s.stall == Stall::shared_pipe;
            terminate_with(SIGTERM);
            break;
          }
          ::kill(child.pid(), SIGINT);
          if (!within(kSecondPressBound, [&] { return count(kBackToMenu) > closings; })) {
            note("a second Ctrl+C did not end the save's lock wait");
            seen.ended_in_time = false;
          }
        }
        if (!within(kStopBound + kLockPatience + kSlack,
                    [&] { return count(kBackToMenu) > closings; })) {
          note("no closing line within its bound");
          seen.ended_in_time = false;
        }
        continue;
      }
      const bool stderr_stalled = s.stall == Stall::stderr_pipe || s.stall == Stall::shared_pipe;
      seen.records_may_be_given_up = stderr_stalled;
      seen.output_may_be_given_up = s.stall != Stall::none && s.stall != Stall::stderr_pipe;
      if (s.ending == Ending::hangup_in_run && inherited == Inheritance::hangup_ignored) {
        ::kill(child.pid(), SIGHUP);
        pause_ms(300);
        int status = 0;
        if (::waitpid(child.pid(), &status, WNOHANG) != 0) note("ended by an ignored SIGHUP");
      }
      terminate_with(s.ending == Ending::hangup_in_run && inherited != Inheritance::hangup_ignored
                         ? SIGHUP
                         : SIGTERM);
    }
    if (seen.expected_signal == 0) {
      if (s.ending == Ending::interrupt_at_menu) {
        if (!eventually(
                [&] { return count(kChoicePrompt) >= static_cast<int>(s.runs.size()) + 1; })) {
          note("no menu at the end");
        }
        seen.expected_signal = SIGINT;
        ::kill(child.pid(), SIGINT);
        stopped_in_time(kStopBound + kLockPatience + kSlack);
      } else {
        type("6\n");
        stopped_in_time(kStopBound + kLockPatience + kSlack);  // the exit's one last save
      }
    }
  }
  seen.status = child.wait(limit);
  if (seen.status == -1) seen.ended_in_time = false;
  for (const auto& [fd, flags] : flags_expected) {
    const int now_flags = ::fcntl(fd, F_GETFL);
    if (now_flags != flags) {
      seen.flags_kept = false;
      note("descriptor " + std::to_string(fd) + " has flags " + std::to_string(now_flags) +
           ", not " + std::to_string(flags));
    }
  }
  out.finish();
  err.finish();
  ::close(in[0]);
  ::close(in[1]);
  locks.release();

  seen.out = out.text();
  seen.err = err_sink ? err.text() : seen.out;
  seen.outside_unchanged = tree_digest(decoy) == decoy_before;
  fs::permissions(yellow, fs::perms::owner_all);
  for (const auto& entry : fs::recursive_directory_iterator(logs)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_size == 0 && there_before.count(entry.path().string()) == 0) {
      seen.empty_reports.push_back(entry.path().string());
    }
  }
  seen.saved = all_entries_saved(logs);
  seen.lost = entries_lost(seen.err);
  seen.shown = all_verdicts_shown(seen.out, false);
  return seen;
}

// What a failed case shows beside the scenario.
std::string story(const Seen& seen) {
  std::ostringstream text;
  showValue(seen.scenario, text);
  text << "\nstatus " << seen.status << "; shown " << seen.shown << ", saved " << seen.saved
       << ", counted lost " << seen.lost << "; " << seen.trace << "\n--- standard output:\n"
       << seen.out.substr(seen.out.size() > 3000 ? seen.out.size() - 3000 : 0)
       << "\n--- standard error:\n"
       << seen.err.substr(seen.err.size() > 3000 ? seen.err.size() - 3000 : 0);
  return text.str();
}

// Every stop ends within its bound: a run's closing line within 1 s and
// one lock wait of Ctrl+C, within 1 s of a second Ctrl+C during that wait,
// and the program's end within about 1 s of a termination.
void expect_stops_in_time(const Seen& seen) { QUORVEL_EXPECT(seen.ended_in_time, story(seen)); }

void expect_every_verdict_saved_once_or_counted_lost(const Seen& seen) {
  // A stalled output may hold back the verdicts of the ratings made just
  // before the stop (one per block of the last cycle), which are saved
  // nonetheless.
  const int unseen = seen.output_may_be_given_up ? 4 : 0;
  QUORVEL_EXPECT(seen.saved + seen.lost <= seen.shown + unseen, story(seen));
  if (!seen.records_may_be_given_up)
    QUORVEL_EXPECT(seen.saved + seen.lost >= seen.shown, story(seen));
  if (seen.lost > 0 && WIFEXITED(seen.status))
    QUORVEL_EXPECT(WEXITSTATUS(seen.status) == 1, story(seen));
}

void expect_closing_lines_and_status_true(const Seen& seen) {
  const bool input_failed = seen.scenario.inherited == Inheritance::input_is_a_folder;
  // One closing line per run that Ctrl+C ended; none after termination.
  if (!seen.output_may_be_given_up) {
    QUORVEL_EXPECT(occurrences(seen.out, kBackToMenu) == seen.runs_ended_by_ctrl_c, story(seen));
  }
  // "NOT saved" only ever after a record of what failed.
  if (occurrences(seen.out, kNotSaved) > 0) {
    QUORVEL_EXPECT(seen.err.find("ERROR:root:") != std::string::npos, story(seen));
  }
  // "Saved" with every save whole: nothing lost at the end.
  if (occurrences(seen.out, kNotSaved) == 0 && seen.expected_signal == 0 && !input_failed) {
    QUORVEL_EXPECT(seen.lost == 0, story(seen));
  }
  if (seen.expected_signal != 0) {
    QUORVEL_EXPECT(WIFSIGNALED(seen.status) && WTERMSIG(seen.status) == seen.expected_signal,
                   story(seen));
  } else {
    const int status = seen.lost > 0 || input_failed ? 1 : 0;
    QUORVEL_EXPECT(WIFEXITED(seen.status) && WEXITSTATUS(seen.status) == status, story(seen));
  }
  if (input_failed) {
    QUORVEL_EXPECT(seen.err.find("ERROR:root:stdin: Is a directory\n") != std::string::npos,
                   story(seen));
  }
}

void expect_records_of_every_yellow_or_red_verdict(const Seen& seen) {
  if (seen.records_may_be_given_up) return;
  for (Component component : kComponents) {
    for (Severity severity : {Severity::red, Severity::yellow}) {
      const Outcome& row = outcome_for(component, severity);
      const int verdicts = verdicts_shown(seen.out, row, false);
      const int records = occurrences(seen.err, record_line(row.level, row.message));
      QUORVEL_EXPECT(records >= verdicts, story(seen));
    }
  }
}

// Every promise of the monitor, against one scenario.
void expect_every_promise(const Seen& seen) {
  expect_stops_in_time(seen);
  expect_every_verdict_saved_once_or_counted_lost(seen);
  expect_closing_lines_and_status_true(seen);
  // Nothing outside the report tree changes: a link, hard link or FIFO
  // planted at a report's name is refused.
  QUORVEL_EXPECT(seen.outside_unchanged, story(seen));
  // No empty report file is left, a save's temporary file included.
  QUORVEL_EXPECT(seen.empty_reports.empty(), story(seen));
  expect_records_of_every_yellow_or_red_verdict(seen);
  // The flags of the shared descriptions, and an inherited ignore, are kept.
  QUORVEL_EXPECT(seen.flags_kept, story(seen));
  QUORVEL_EXPECT(seen.ignored_kept, story(seen));
}

// The hostile cases: every stall, ending, planted kind, hold and
// inheritance several times over, chosen, not drawn; RapidCheck draws the
// runs and the moment of the stop for each, and a failure shrinks those.
// Each case plays one scenario and holds it to every promise.
class MonitorProperties : public ::testing::TestWithParam<HostileCase> {};

TEST_P(MonitorProperties, EveryPromiseHolds) {
  const HostileCase hostile = GetParam();
  check_property(1, [hostile] { expect_every_promise(play(*gen_monitor_scenario(hostile))); });
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitorProperties, ::testing::ValuesIn(hostile_cases(28)));

}  // namespace
}  // namespace quorvel
