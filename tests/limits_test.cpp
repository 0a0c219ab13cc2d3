// Running short: of memory at every allocation that a save reaches, in
// process and end to end. Whatever fails, no exception escapes and the
// program does not abort; each verdict shown is saved exactly once or
// counted lost; no empty or temporary file is left; the failure is said
// and the exit status is 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "alertlog/alertlog.h"
#include "console/line_input.h"
#include "core/paths.h"
#include "support/console_fixture.h"
#include "support/fail_alloc.h"
#include "support/job_session.h"
#include "support/sleep_wait.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary

// Nothing but whole reports below `top`: no empty file, no temporary name.
void expect_only_whole_reports(const fs::path& top) {
  if (!fs::exists(top)) return;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_GT(entry.file_size(), 0u) << entry.path();
    EXPECT_FALSE(entry.path().filename().string().starts_with(".quorvel")) << entry.path();
  }
}

// The in-process sweep: the save of a store with entries of every severity
// fails at its Nth allocation, for every N it reaches, once and for good.
TEST(ShortOfMemory, SaveKeepsOrWritesEveryEntryAtEachFailedAllocation) {
  if (QUORVEL_SANITIZED) GTEST_SKIP() << "the sanitizers own the allocator";
  ASSERT_EQ(::setenv("TZ", "UTC0", 1), 0);
  for (const int persist : {0, 1}) {
    for (std::int64_t nth = 1;; ++nth) {
      TempDir home;
      const std::string root = report_root(home.path().string());
      AlertStore alerts;
      for (Severity severity : kSeverities) {
        for (int i = 0; i < 3; ++i) alerts.append(severity, Component::disk, 1797327000 + i);
      }
      bool threw = false;
      quorvel_fail_alloc_arm(nth, persist);
      try {
        (void)write_reports(alerts, Component::disk, root, "2026-12-15_09:30:05", sleep_wait);
      } catch (...) {
        threw = true;  // allowed: the caller answers it; the store must be whole
      }
      quorvel_fail_alloc_disarm();
      const bool failed = quorvel_fail_alloc_failures() > 0;
      // Each severity's three entries are in its file or still in the store.
      for (Severity severity : kSeverities) {
        const fs::path folder = fs::path(root) / "disk" / std::string(severity_name(severity));
        const int written = occurrences_in_folder(folder.string(), " - ");
        const auto kept = static_cast<int>(alerts.list(severity).size());
        EXPECT_EQ(written + kept, 3) << "allocation " << nth << " persist " << persist;
        EXPECT_TRUE(written == 0 || kept == 0) << "allocation " << nth;
      }
      expect_only_whole_reports(root);
      EXPECT_TRUE(failed || !threw) << "allocation " << nth;
      if (!failed) {  // the save reached fewer allocations than `nth`
        EXPECT_GT(nth, 10) << "the failures never reached the save";
        break;
      }
      ASSERT_LT(nth, 2000) << "the save never ends";
    }
  }
}

TEST(ShortOfMemory, StoreCountsTheEntryItCouldNotKeep) {
  if (QUORVEL_SANITIZED) GTEST_SKIP() << "the sanitizers own the allocator";
  AlertStore alerts;
  quorvel_fail_alloc_arm(1, 1);
  const bool kept = alerts.append(Severity::red, Component::cpu, 0);
  quorvel_fail_alloc_disarm();
  EXPECT_FALSE(kept);
  EXPECT_EQ(alerts.size(), 0u);
  EXPECT_EQ(alerts.lost(), 1u);
}

class ShortOfMemoryEndToEnd : public ConsoleFixture {
 protected:
  // A memory run ended with Ctrl+C, whose arrival arms the failure of the
  // Nth allocation (and every later one when `persist`), then choice 6.
  // Returns whether the Nth allocation was reached.
  bool run_failing_at(std::int64_t nth, bool persist) {
    const fs::path mark = scratch_.path() / ("failed-" + std::to_string(nth));
    start("memory 72.4\n", {std::string("LD_PRELOAD=") + QUORVEL_FAIL_ALLOC_LIB,
                            "QUORVEL_FAIL_ALLOC=" + std::to_string(nth),
                            std::string("QUORVEL_FAIL_ALLOC_PERSIST=") + (persist ? "1" : "0"),
                            "QUORVEL_FAIL_ALLOC_SIGNAL=" + std::to_string(SIGINT),
                            "QUORVEL_FAIL_ALLOC_MARK=" + mark.string()});
    interrupt_run("2", 1, "\x1b[0m\n");
    // Back at the menu, or ended by itself once the menu found no memory.
    if (session_->wait_for(kMenu, 2)) session_->type("6\n");
    const int status = session_->wait_exit();
    const std::string& screen = session_->screen();
    const std::string where =
        "allocation " + std::to_string(nth) + (persist ? " for good\n" : "\n");
    EXPECT_TRUE(WIFEXITED(status)) << where << screen;
    const bool failed = fs::exists(mark);
    if (failed) {
      EXPECT_NE(screen.find("ERROR:root:"), std::string::npos) << where << screen;
      EXPECT_EQ(WEXITSTATUS(status), 1) << where << screen;
    }
    // The verdict is saved exactly once, or counted lost.
    const Outcome row = memory_alerts(UsageReading{72.4});
    const int saved = entries_saved(row);
    std::smatch lost;
    const bool counted = std::regex_search(
        screen, lost, std::regex(R"((\d+) alert entr(y|ies) could not be saved and will be lost)"));
    EXPECT_EQ(saved + (counted ? std::stoi(lost[1]) : 0), verdicts_shown(row)) << where << screen;
    expect_only_whole_reports(logs());
    session_.reset();
    fs::remove_all(home_);
    return failed;
  }
};

// Every allocation from Ctrl+C to the exit fails in turn: the save, the
// menu after it, the last save, the farewell.
TEST_F(ShortOfMemoryEndToEnd, EachAllocationAfterTheInterruptKeyFailsInTurn) {
  if (QUORVEL_SANITIZED) GTEST_SKIP() << "the sanitizers own the allocator";
  for (const bool persist : {false, true}) {
    std::int64_t nth = 1;
    while (run_failing_at(nth, persist) && !HasFailure()) {
      ASSERT_LT(++nth, 400) << "the path never ends";
    }
    EXPECT_GT(nth, 10) << "the failures never reached the save";
    RecordProperty(persist ? "allocations_for_good" : "allocations_once", std::to_string(nth));
  }
}

// A menu line keeps its first LineInput::kMaxLine bytes, wherever its line
// end falls among the reads that bring it.
TEST(MenuLine, KeepsItsFirstBytesWhateverItsLength) {
  constexpr std::size_t kMax = LineInput::kMaxLine;
  for (const std::size_t length : {kMax, kMax + 1, 2 * kMax - 1, 2 * kMax, 3 * kMax + 5}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string text = std::string(length, 'x') + "\n4\n";
    ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(ends[1]);
    LineInput input(ends[0]);
    const InputLine first = input.next();
    const InputLine second = input.next();
    ::close(ends[0]);
    EXPECT_EQ(first.text.size(), std::min(length, kMax)) << length;
    EXPECT_EQ(second.text, "4") << length;
  }
}

// A memory run's folders for a job session: a home, and a script of
// readings that rates every memory reading the same.
struct MemoryJob {
  MemoryJob() {
    fs::create_directories(home);
    std::ofstream(scratch.path() / "script") << "memory 72.4\n";
  }
  std::unique_ptr<JobSession> start(const std::function<void()>& prepare = {}) {
    return std::make_unique<JobSession>(
        QUORVEL_SCRIPTED, scratch.path().string(),
        std::vector<std::string>{"HOME=" + home.string(),
                                 "QUORVEL_SCRIPT=" + (scratch.path() / "script").string()},
        prepare);
  }
  TempDir scratch;
  fs::path home = scratch.path() / "home";
};

// One descriptor left after the standard three: the new report file is
// made and named, but no second descriptor can hold its lock. The file,
// still empty, is taken back; the entry is counted lost at the exit.
TEST(ShortOfDescriptors, ReportMadeButNotWrittenIsTakenBack) {
  MemoryJob folders;
  const fs::path& home = folders.home;
  const std::unique_ptr<JobSession> job = folders.start([] {
    const rlimit four{4, 4};
    ::setrlimit(RLIMIT_NOFILE, &four);
  });
  JobSession& session = *job;
  ASSERT_TRUE(session.wait_for(kMenu)) << session.screen();
  ASSERT_TRUE(session.type("2\n"));
  ASSERT_TRUE(session.wait_for("\x1b[0m\n")) << session.screen();
  ASSERT_TRUE(session.type("\x03"));
  ASSERT_TRUE(session.wait_for(kMenu, 2)) << session.screen();
  ASSERT_TRUE(session.type("6\n"));
  int status = 0;
  ASSERT_TRUE(session.next_report(status)) << session.screen();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << session.screen();
  EXPECT_EQ(occurrences(session.screen(), "1 alert entry could not be saved and will be lost"), 1)
      << session.screen();
  expect_only_whole_reports(home);
}

class Background : public ::testing::TestWithParam<int> {};

// A memory run moved to the background of a `tostop` terminal is stopped by
// its next write. A stop signal then sent with SIGCONT, as `kill %1` does,
// saves every verdict shown without `fg`: a termination ends the program by
// its signal, the interrupt key saves before anything is written again.
TEST_P(Background, StopSignalWithContinueSavesWithoutForeground) {
  const int signal_number = GetParam();
  MemoryJob folders;
  const fs::path& home = folders.home;
  const std::unique_ptr<JobSession> job = folders.start();
  JobSession& session = *job;
  ASSERT_TRUE(session.wait_for(kMenu)) << session.screen();
  ASSERT_TRUE(session.type("2\n"));
  ASSERT_TRUE(session.wait_for(kPrompt)) << session.screen();
  session.to_background();
  int status = 0;
  ASSERT_TRUE(session.next_report(status)) << session.screen();
  ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTTOU) << status;
  ASSERT_EQ(::kill(session.job(), signal_number), 0);
  ASSERT_EQ(::kill(session.job(), SIGCONT), 0);
  const Outcome& row = memory_alerts(UsageReading{72.4});
  const fs::path folder =
      home / "Desktop/Quorvel/logs/memory" / std::string(severity_name(row.severity));
  const auto saved = [&] { return occurrences_in_folder(folder.string(), " - "); };
  const std::string verdict =
      colour_code(row.severity) + std::string(row.verdict_text) + std::string(kColourReset) + "\n";
  if (signal_number == SIGINT) {
    // Saved, then stopped again by the line that says so, as a job is.
    ASSERT_TRUE(session.next_report(status)) << session.screen();
    EXPECT_TRUE(WIFSTOPPED(status)) << status;
    EXPECT_GE(saved(), occurrences(session.screen(), verdict));
    EXPECT_GE(saved(), 1);
    return;
  }
  ASSERT_TRUE(session.next_report(status)) << "no end without fg\n" << session.screen();
  ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << session.screen();
  EXPECT_EQ(WTERMSIG(status), signal_number);
  EXPECT_EQ(saved(), occurrences(session.screen(), verdict)) << session.screen();
  EXPECT_GE(saved(), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, Background, ::testing::Values(SIGTERM, SIGHUP, SIGQUIT, SIGINT),
                         [](const ::testing::TestParamInfo<int>& test) {
                           switch (test.param) {
                             case SIGTERM:
                               return "SIGTERM";
                             case SIGHUP:
                               return "SIGHUP";
                             case SIGQUIT:
                               return "SIGQUIT";
                             default:
                               return "SIGINT";
                           }
                         });

// A clock whose local time the formats cannot hold: past 9999, before 0000.
struct OddClock {
  const char* name;
  long long at;  // seconds since 1970, UTC
};

void PrintTo(const OddClock& c, std::ostream* out) { *out << c.name; }

class ClockOutOfRange : public ConsoleFixture, public ::testing::WithParamInterface<OddClock> {};

// The start line and the save give a reason instead of a malformed time: no
// file is named with it, no "Saved" is claimed, and the entry is counted
// lost at the exit, with status 1.
TEST_P(ClockOutOfRange, GivesAReasonNeverAMalformedName) {
  const char* library = "/usr/lib/" QUORVEL_MULTIARCH "/faketime/libfaketime.so.1";
  if (!fs::exists(library)) GTEST_SKIP() << "faketime is not installed";
  const long long offset = GetParam().at - static_cast<long long>(std::time(nullptr));
  start("memory 72.4\n", {std::string("LD_PRELOAD=") + library,
                          "FAKETIME=" + std::string(offset < 0 ? "" : "+") + std::to_string(offset),
                          "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=UTC0"});
  interrupt_run("2", 1, "\x1b[0m\n");
  ASSERT_TRUE(session_->wait_for(kBackToMenu)) << session_->screen();
  exit_with_six(2, 1);
  const std::string& screen = session_->screen();
  EXPECT_GE(occurrences(screen, "ERROR:root:clock: the local time of "), 2) << screen;
  EXPECT_EQ(occurrences(screen, kNotSaved), 1) << screen;
  EXPECT_EQ(occurrences(screen, "1 alert entry could not be saved and will be lost"), 1) << screen;
  EXPECT_EQ(screen.find("-01-01"), std::string::npos) << screen;
  expect_only_whole_reports(logs());
  EXPECT_EQ(occurrences_in_folder((logs() / "memory/yellow").string(), " - "), 0);
  EXPECT_EQ(occurrences_in_folder((logs() / "memory/green").string(), " - "), 0);
  EXPECT_EQ(occurrences_in_folder((logs() / "memory/red").string(), " - "), 0);
}

INSTANTIATE_TEST_SUITE_P(Years, ClockOutOfRange,
                         ::testing::Values(OddClock{"PastYear9999", 253402300810LL},
                                           OddClock{"BeforeYear0", -62167219200LL - 86400 * 30}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorvel
