// Running short of memory, at every allocation that a save reaches, in
// process and end to end (Linux: the allocator is replaced through glibc's
// own names). Whatever fails, no exception escapes and the program does not
// abort; each verdict shown is saved exactly once or counted lost; no empty
// or temporary file is left; the failure is said and the exit status is 1.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

#include "alertlog/alertlog.h"
#include "core/paths.h"
#include "support/console_fixture.h"
#include "support/fail_alloc.h"
#include "support/launch.h"
#include "support/sleep_wait.h"
#include "support/whole_reports.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary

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
  // The store's lists take memory a block at a time: appends go on until
  // one needs a block that is refused.
  quorvel_fail_alloc_arm(1, 1);
  std::uint64_t refused = 0;
  std::size_t kept = 0;
  for (int i = 0; i < 1000; ++i) {
    if (alerts.append(Severity::red, Component::cpu, i)) {
      ++kept;
    } else {
      ++refused;
    }
  }
  quorvel_fail_alloc_disarm();
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(alerts.size(), kept);
  EXPECT_EQ(alerts.lost(), refused);
  EXPECT_EQ(alerts.dropped(), 0u);
}

class ShortOfMemoryEndToEnd : public ConsoleFixture {
 protected:
  // A memory run ended by `stop` (Ctrl+C, then choice 6; or SIGTERM), whose
  // arrival arms the failure of the Nth allocation (and every later one
  // when `persist`). Returns whether the Nth allocation was reached.
  bool run_failing_at(int stop, std::int64_t nth, bool persist) {
    const fs::path mark = scratch_.path() / ("failed-" + std::to_string(nth));
    start("memory 72.4\n", {std::string("LD_PRELOAD=") + QUORVEL_FAIL_ALLOC_LIB,
                            "QUORVEL_FAIL_ALLOC=" + std::to_string(nth),
                            std::string("QUORVEL_FAIL_ALLOC_PERSIST=") + (persist ? "1" : "0"),
                            "QUORVEL_FAIL_ALLOC_SIGNAL=" + std::to_string(stop),
                            "QUORVEL_FAIL_ALLOC_MARK=" + mark.string()});
    if (stop == SIGINT) {
      interrupt_run("2", 1, "\x1b[0m\n");
      // Back at the menu, or ended by itself once the menu found no memory.
      if (session_->wait_for(kMenu, 2)) session_->type("6\n");
    } else {
      choose("2", 1);
      EXPECT_TRUE(session_->wait_for("\x1b[0m\n")) << session_->screen();
      ::kill(session_->pid(), stop);
    }
    const int status = session_->wait_exit();
    const std::string& screen = session_->screen();
    const std::string where = "signal " + std::to_string(stop) + ", allocation " +
                              std::to_string(nth) + (persist ? " for good\n" : "\n");
    // Ended by the termination, or on its own after Ctrl+C: never an abort.
    if (stop == SIGINT) {
      EXPECT_TRUE(WIFEXITED(status)) << where << screen;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop) << where << screen;
    }
    const bool failed = fs::exists(mark);
    if (failed) {
      EXPECT_NE(screen.find("ERROR:root:"), std::string::npos) << where << screen;
      if (stop == SIGINT) {
        EXPECT_EQ(WEXITSTATUS(status), 1) << where << screen;
      }
    }
    // The verdict is saved exactly once, or counted lost.
    const Outcome row = memory_outcome(UsageReading{72.4});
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

// Every allocation from the stop to the exit fails in turn: after Ctrl+C
// the save, the menu after it, the last save and the farewell; after
// SIGTERM the save and the end by the signal.
TEST_F(ShortOfMemoryEndToEnd, EachAllocationAfterTheStopFailsInTurn) {
  if (QUORVEL_SANITIZED) GTEST_SKIP() << "the sanitizers own the allocator";
  if (!testing::emulator_command().empty()) {
    GTEST_SKIP() << "the emulator would preload the target's library into itself";
  }
  for (const int stop : {SIGINT, SIGTERM}) {
    for (const bool persist : {false, true}) {
      std::int64_t nth = 1;
      while (run_failing_at(stop, nth, persist) && !HasFailure()) {
        ASSERT_LT(++nth, 400) << "the path never ends";
      }
      EXPECT_GT(nth, 5) << "the failures never reached the save";
      RecordProperty(std::string(stop == SIGINT ? "interrupt" : "termination") +
                         (persist ? "_allocations_for_good" : "_allocations_once"),
                     std::to_string(nth));
    }
  }
}

}  // namespace
}  // namespace quorvel
