// Running short: of descriptors, of the foreground (job control under
// `tostop`), of the clock's years, and of a menu line's room. Whatever
// happens, each verdict shown is saved exactly once or counted lost, no
// empty or malformed report is left, and a stop is never held up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "console/line_input.h"
#include "support/console_fixture.h"
#include "support/job_session.h"
#include "support/launch.h"
#include "support/whole_reports.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary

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
  if (QUORVEL_SANITIZED) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
  MemoryJob folders;
  const fs::path& home = folders.home;
  const std::unique_ptr<JobSession> job = folders.start([] { testing::limit_descriptors(4); });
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
  const Outcome& row = memory_outcome(UsageReading{72.4});
  const fs::path folder =
      home / "Desktop/Quorvel/logs/memory" / std::string(severity_name(row.severity));
  const auto saved = [&] { return occurrences_in_folder(folder.string(), " - "); };
  const std::string verdict = verdict_line(row, true);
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
  if (QUORVEL_SANITIZED) GTEST_SKIP() << "libfaketime cannot come before the sanitizers' runtime";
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
                                           OddClock{"BeforeYear0", -62167219200LL - 86400LL * 30}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorvel
