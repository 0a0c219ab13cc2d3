// The monitor against a generated adversary that runs it short: of memory
// (the Nth allocation after the stop fails, once or for good, or the
// address space is cut to just above what it holds), of file size, of
// descriptors, of the foreground (job control under `tostop`: Ctrl+Z and
// fg, a background job sent a stop signal with SIGCONT, SIGSTOP during the
// save), and of the clock (at the years' edges, or stepped during a run).
// Whatever the case, the README's promises hold: every stop ends the
// program or brings the menu back within bounds, nothing aborts, every
// shown verdict is saved once or counted lost, the status and the records
// tell the truth, and no empty or malformed report is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "checks/rules.h"
#include "support/file_text.h"
#include "support/job_session.h"
#include "support/launch.h"
#include "support/property.h"
#include "support/pty_session.h"
#include "support/screen_words.h"
#include "support/temp_dir.h"
#include "support/verdicts.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary

enum class Shortage { none, allocation_once, allocation_for_good, address_space, file_size, files };
enum class Ending {
  interrupt_key,
  terminate,
  hang_up,
  quit,
  background_terminate,
  background_hang_up,
  background_quit,
  background_interrupt,
  suspend_then_fg,
  stopped_in_save,
};
// The clock at an edge of the years from the start, or stepped during the
// run: back a day, or on past 9999.
enum class Clock { real, last_second_of_9999, past_9999, before_year_0, step_back, step_past_9999 };

struct Scenario {
  Shortage shortage;
  int amount;  // the Nth allocation; KiB of address space; bytes; descriptors
  Ending ending;
  Clock clock;
};

void showValue(const Scenario& s, std::ostream& out) {
  out << "shortage " << static_cast<int>(s.shortage) << " amount " << s.amount << " ending "
      << static_cast<int>(s.ending) << " clock " << static_cast<int>(s.clock);
}

rc::Gen<Scenario> gen_scenario() {
  return rc::gen::apply(
      [](Shortage shortage, int amount, Ending ending, Clock clock) {
        // libfaketime writes a file of its own before main(), which a small
        // file-size limit kills, and allocates as it reads a stepped clock,
        // taking its share of the failed allocations and hiding them: the
        // clock is real with those shortages.
        if (shortage == Shortage::file_size || shortage == Shortage::allocation_once ||
            shortage == Shortage::allocation_for_good) {
          clock = Clock::real;
        }
        return Scenario{shortage, amount, ending, clock};
      },
      rc::gen::element(Shortage::none, Shortage::allocation_once, Shortage::allocation_for_good,
                       Shortage::address_space, Shortage::file_size, Shortage::files),
      rc::gen::inRange(0, 64),
      rc::gen::element(Ending::interrupt_key, Ending::terminate, Ending::hang_up, Ending::quit,
                       Ending::background_terminate, Ending::background_hang_up,
                       Ending::background_quit, Ending::background_interrupt,
                       Ending::suspend_then_fg, Ending::stopped_in_save),
      rc::gen::element(Clock::real, Clock::real, Clock::last_second_of_9999, Clock::past_9999,
                       Clock::before_year_0, Clock::step_back, Clock::step_past_9999));
}

// The signal that ends the scenario, or 0 when it ends with choice 6.
int ending_signal(Ending ending) {
  switch (ending) {
    case Ending::terminate:
    case Ending::background_terminate:
    case Ending::stopped_in_save:
      return SIGTERM;
    case Ending::hang_up:
    case Ending::background_hang_up:
      return SIGHUP;
    case Ending::quit:
    case Ending::background_quit:
      return SIGQUIT;
    default:
      return 0;
  }
}

struct Seen {
  Scenario scenario{};
  bool ended = false;
  int status = -1;
  int sent = 0;  // the signal that ends it, or 0
  bool allocation_failed = false;
  int shown = 0;
  int saved = 0;
  int lost = 0;
  std::vector<std::string> bad_files;  // empty, temporary or misnamed
  std::string screen;
  std::string trace;
};

const Outcome& kRow = memory_outcome(UsageReading{72.4});

long long clock_at(Clock clock) {
  switch (clock) {
    case Clock::last_second_of_9999:
      return 253402300799LL;
    case Clock::past_9999:
      return 253402300810LL;
    case Clock::before_year_0:
      return -62167219200LL - 86400;
    case Clock::real:
    case Clock::step_back:
    case Clock::step_past_9999:
      break;
  }
  return 0;
}

// The offset, in seconds, that a stepped clock takes during the run.
long long step_of(Clock clock) {
  if (clock == Clock::step_back) return -86400;
  return 253402300810LL - static_cast<long long>(std::time(nullptr));
}

bool stepped(Clock clock) { return clock == Clock::step_back || clock == Clock::step_past_9999; }

// The job's address space cut to what it holds now and `room` KiB more.
void cut_address_space(pid_t job, int room) {
  std::ifstream status("/proc/" + std::to_string(job) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) != 0) continue;
    const rlim_t size = (std::stoull(line.substr(7)) + static_cast<rlim_t>(room)) * 1024;
    const rlimit limit{size, size};
    (void)::prlimit(job, RLIMIT_AS, &limit, nullptr);
  }
}

Seen play(const Scenario& s) {
  Seen seen;
  seen.scenario = s;
  TempDir scratch;
  const fs::path home = scratch.path() / "home";
  fs::create_directories(home);
  std::ofstream(scratch.path() / "script") << "memory 72.4\n";
  const fs::path mark = scratch.path() / "allocation-failed";
  std::vector<std::string> environment{"HOME=" + home.string(), "TZ=UTC0",
                                       "QUORVEL_SCRIPT=" + (scratch.path() / "script").string()};
  std::string preload;
  if (s.shortage == Shortage::allocation_once || s.shortage == Shortage::allocation_for_good) {
    preload = QUORVEL_FAIL_ALLOC_LIB;
    const int trigger = ending_signal(s.ending) != 0 ? ending_signal(s.ending) : SIGINT;
    environment.push_back("QUORVEL_FAIL_ALLOC=" + std::to_string(s.amount + 1));
    environment.push_back(std::string("QUORVEL_FAIL_ALLOC_PERSIST=") +
                          (s.shortage == Shortage::allocation_for_good ? "1" : "0"));
    environment.push_back("QUORVEL_FAIL_ALLOC_SIGNAL=" + std::to_string(trigger));
    environment.push_back("QUORVEL_FAIL_ALLOC_MARK=" + mark.string());
  }
  const std::string faketime = "/usr/lib/" QUORVEL_MULTIARCH "/faketime/libfaketime.so.1";
  const fs::path clock_file = scratch.path() / "clock";
  if (s.clock != Clock::real && fs::exists(faketime)) {
    preload += (preload.empty() ? "" : " ") + faketime;
    environment.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
    if (stepped(s.clock)) {
      // Read at every call, so that the test can step the clock.
      std::ofstream(clock_file) << "+0\n";
      environment.push_back("FAKETIME_TIMESTAMP_FILE=" + clock_file.string());
      environment.push_back("FAKETIME_NO_CACHE=1");
    } else {
      const long long offset = clock_at(s.clock) - static_cast<long long>(std::time(nullptr));
      environment.push_back("FAKETIME=" + std::string(offset < 0 ? "" : "+") +
                            std::to_string(offset));
    }
  }
  if (!preload.empty()) environment.push_back("LD_PRELOAD=" + preload);
  const auto prepare = [s] {
    if (s.shortage == Shortage::file_size) {
      const rlimit limit{static_cast<rlim_t>(s.amount) * 4, static_cast<rlim_t>(s.amount) * 4};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    } else if (s.shortage == Shortage::files) {
      testing::limit_descriptors(static_cast<rlim_t>(4 + s.amount % 8));
    }
  };
  JobSession job(QUORVEL_SCRIPTED, scratch.path().string(), environment, prepare);
  const auto note = [&](const std::string& step) { seen.trace += step + "; "; };
  const auto until_end = [&] {
    int status = 0;
    while (job.next_report(status)) {
      if (!WIFSTOPPED(status)) {
        seen.ended = true;
        seen.status = status;
        return;
      }
      note("stopped by " + std::to_string(WSTOPSIG(status)));
      // A job stopped by its own write after the stop was answered: fg.
      job.to_foreground();
      ::kill(job.job(), SIGCONT);
    }
    note("no end");
  };
  const auto menu_then_six = [&] {
    if (job.wait_for(kChoicePrompt, 2)) (void)job.type("6\n");
    until_end();
  };
  int status = 0;
  if (!job.wait_for(kChoicePrompt) || !job.type("2\n") || !job.wait_for("\x1b[0m\n")) {
    // No verdict to wait for (the readings found no descriptor, say).
    note("no run");
    seen.sent = SIGTERM;
    ::kill(job.job(), SIGTERM);
    until_end();
  } else {
    if (stepped(s.clock) && fs::exists(clock_file)) {
      const long long step = step_of(s.clock);
      std::ofstream(clock_file) << (step < 0 ? "" : "+") << step << "\n";
    }
    if (s.shortage == Shortage::address_space) cut_address_space(job.job(), s.amount * 8);
    const int signal_number = ending_signal(s.ending);
    seen.sent = signal_number;
    switch (s.ending) {
      case Ending::interrupt_key:
        (void)job.type("\x03");
        menu_then_six();
        break;
      case Ending::terminate:
      case Ending::hang_up:
      case Ending::quit:
        ::kill(job.job(), signal_number);
        until_end();
        break;
      case Ending::background_terminate:
      case Ending::background_hang_up:
      case Ending::background_quit:
      case Ending::background_interrupt:
        job.to_background();
        if (job.next_report(status) && WIFSTOPPED(status)) {
          note("stopped in the background");
          ::kill(job.job(), signal_number != 0 ? signal_number : SIGINT);
          ::kill(job.job(), SIGCONT);
          if (signal_number != 0) {
            until_end();
          } else {
            // Saved, then stopped by its next write, as a job is: fg.
            if (job.next_report(status) && WIFSTOPPED(status)) {
              job.to_foreground();
              ::kill(job.job(), SIGCONT);
            }
            menu_then_six();
          }
        } else {
          note("not stopped in the background");
          until_end();
        }
        break;
      case Ending::suspend_then_fg:
        (void)job.type("\x1a");
        if (job.next_report(status) && WIFSTOPPED(status)) {
          ::kill(job.job(), SIGCONT);
          (void)job.wait_for(kPrompt, 1);
        }
        (void)job.type("\x03");
        menu_then_six();
        break;
      case Ending::stopped_in_save:
        ::kill(job.job(), SIGTERM);
        ::kill(job.job(), SIGSTOP);
        if (job.next_report(status)) {
          if (WIFSTOPPED(status)) {
            ::kill(job.job(), SIGCONT);
            until_end();
          } else {
            seen.ended = true;
            seen.status = status;
          }
        }
        break;
    }
  }
  seen.screen = job.screen();
  seen.allocation_failed = fs::exists(mark);
  seen.shown = verdicts_shown(seen.screen, kRow, true);
  seen.lost = entries_lost(seen.screen);
  seen.saved = entries_saved(home / "Desktop/Quorvel/logs", kRow.component, kRow.severity);
  const std::regex name(R"([a-z]+_[a-z]+_\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d\.txt)");
  std::error_code missing;
  for (const auto& entry : fs::recursive_directory_iterator(home, missing)) {
    if (!entry.is_regular_file()) continue;
    if (entry.file_size() == 0 || !std::regex_match(entry.path().filename().string(), name)) {
      seen.bad_files.push_back(entry.path().string());
    }
  }
  return seen;
}

std::string story(const Seen& seen) {
  std::ostringstream text;
  showValue(seen.scenario, text);
  text << "\nended " << seen.ended << " status " << seen.status << "; shown " << seen.shown
       << ", saved " << seen.saved << ", lost " << seen.lost << "; allocation failed "
       << seen.allocation_failed << "; " << seen.trace << "\n";
  for (const std::string& file : seen.bad_files) text << "bad file " << file << "\n";
  text << "--- screen:\n"
       << seen.screen.substr(seen.screen.size() > 3000 ? seen.screen.size() - 3000 : 0);
  return text.str();
}

// A scenario takes one to three seconds; each property stays within a few.
constexpr int kCases = 3;

bool sanitized() { return QUORVEL_SANITIZED; }

TEST(LimitsProperties, EveryStopEndsAndNothingAborts) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers own the allocator";
  check_property(kCases, [] {
    const Seen seen = play(*gen_scenario());
    QUORVEL_EXPECT(seen.ended, story(seen));
    QUORVEL_EXPECT(
        WIFEXITED(seen.status) || (WIFSIGNALED(seen.status) && WTERMSIG(seen.status) == seen.sent),
        story(seen));
  });
}

TEST(LimitsProperties, EveryShownVerdictIsSavedOnceOrCountedLost) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers own the allocator";
  check_property(kCases, [] {
    const Seen seen = play(*gen_scenario());
    QUORVEL_EXPECT(seen.saved + seen.lost >= seen.shown, story(seen));
    // Rated but not yet shown when a termination came: one verdict at most.
    if (!seen.allocation_failed)
      QUORVEL_EXPECT(seen.saved + seen.lost <= seen.shown + 1, story(seen));
    QUORVEL_EXPECT(seen.bad_files.empty(), story(seen));
  });
}

TEST(LimitsProperties, TheStatusAndTheRecordsTellTheTruth) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers own the allocator";
  check_property(kCases, [] {
    const Seen seen = play(*gen_scenario());
    const bool failed = seen.lost > 0 || seen.allocation_failed;
    if (seen.ended && WIFEXITED(seen.status) && failed) {
      QUORVEL_EXPECT(WEXITSTATUS(seen.status) == 1, story(seen));
      QUORVEL_EXPECT(seen.screen.find("ERROR:root:") != std::string::npos, story(seen));
    }
    // "Saved" only when the entries are in their file.
    if (seen.screen.find(kSaved) != std::string::npos) QUORVEL_EXPECT(seen.saved >= 1, story(seen));
  });
}

}  // namespace
}  // namespace quorvel
