// End to end: the real front end, linked to scripted readings, under a
// pseudo-terminal. Lines, Ctrl+C and Ctrl+D are typed as a user types them;
// the screen, standard error and the report files are checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/console_fixture.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary

using Console = ConsoleFixture;

// Five wrong choices get an error and the menu again, then 6 ends the program. The whole screen is
// compared, not searched, so an extra or missing line fails the test.
TEST_F(Console, MenuTakesOnlyTheBareDigitsAndSixSaysFarewell) {
  PtySession& program = start("");
  int menus = 1;
  // The count starts at 1 for the menu shown at start and grows with each wrong choice, which
  // brings another menu, so the final 6 is typed with a count of 6.
  for (const char* wrong : {" 1", "1 ", "01", "", "7"}) choose(wrong, menus++);
  choose("6", menus);
  EXPECT_EQ(program.wait_exit(), 0);

  std::string expected = kBanner + kMenu;
  for (const char* wrong : {" 1", "1 ", "01", "", "7"}) {
    expected += std::string(wrong) + "\n" + kError + kMenu;
  }
  expected += "6\n" + kFarewell;
  // The time differs from run to run, so it is matched by pattern: 19 characters and a newline,
  // which gives the 20 used to cut the screen below.
  const std::regex start_line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)");
  const std::string& screen = program.screen();
  // This must stop the test on failure: substr(20) throws if the screen is shorter than 20
  // characters.
  ASSERT_TRUE(std::regex_match(screen.substr(0, 20), start_line)) << screen;
  EXPECT_EQ(screen.substr(20), expected);

  std::vector<std::string> tree = folders_below(cwd_.path());
  // Quorvel and logs make 2, the components 4, and three severities under each of them 12, so 18
  // folders in the working folder.
  EXPECT_EQ(tree.size(), 2u + 4u + 12u);
  for (const char* leaf : {"Quorvel/logs/cpu/red", "Quorvel/logs/memory/yellow",
                           "Quorvel/logs/disk/green", "Quorvel/logs/network/red"}) {
    EXPECT_NE(std::find(tree.begin(), tree.end(), leaf), tree.end()) << leaf;
  }
  // No run was made, so there was nothing to report and the home folder was not created.
  EXPECT_FALSE(fs::exists(home_));
}

TEST_F(Console, EndOfInputEndsLikeSix) {
  PtySession& program = start("");
  // Ctrl+D on an empty line makes the terminal report end of input. Nothing is echoed for it here,
  // so the farewell follows the menu directly.
  program.type("\x04");
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_TRUE(program.screen().ends_with(kMenu + kFarewell)) << program.screen();
}

TEST_F(Console, CtrlCAtTheMenuEndsTheProgram) {
  PtySession& program = start("");
  program.type("\x03");
  const int status = program.wait_exit();
  // WTERMSIG has a meaning only for a process ended by a signal, so this check comes first and
  // stops the test.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST_F(Console, CpuRunRatesEachCycleAndCtrlCSavesByComponentAndSeverity) {
  PtySession& program = start("cpu 95\ncpu 70\ncpu 10\n");
  // The green verdict belongs to the third scripted reading, so waiting for it means the red and
  // yellow cycles are already complete.
  interrupt_run("1", 1, "CPU USAGE NORMAL");
  exit_with_six(2);

  // Only the red row prints its verdict before the record.
  const std::string cycles =
      "1\n"
      "CPU USAGE:  95.0%\n\x1b[31mCPU usage alert: Red\x1b[0m\nERROR:root:CPU USAGE ALERT: RED\n" +
      kCpuPrompt +
      "CPU USAGE:  70.0%\nWARNING:root:CPU USAGE ALERT: YELLOW\n"
      "\x1b[33mCPU usage alert: Yellow\x1b[0m\n" +
      kCpuPrompt + "CPU USAGE:  10.0%\n\x1b[32mCPU USAGE NORMAL\x1b[0m\n";
  EXPECT_NE(program.screen().find(kMenu + cycles), std::string::npos) << program.screen();
  EXPECT_NE(program.screen().find(kSaved + kMenu + "6\n" + kFarewell), std::string::npos);

  EXPECT_EQ(entries(report("cpu", "red"), "cpu usage exceeds 90%"), 1);
  EXPECT_EQ(entries(report("cpu", "yellow"), "CPU usage between 60% and 90%"), 1);
  // The last scripted reading is used again until the interrupt lands, so green may be saved more
  // than once, while red and yellow are saved exactly once.
  EXPECT_GE(entries(report("cpu", "green"), "CPU USAGE NORMAL"), 1);
  EXPECT_EQ(folders_below(logs()).size(), 4u);  // cpu and its three severities
}

TEST_F(Console, AllComponentsKeepWhatWasRatedBeforeTheInterrupt) {
  // The Ctrl+C lands during the disk reading: disk and network are not rated.
  PtySession& program =
      start("cpu 10\nmemory 95\ndisk interrupt\nnetwork 1 1 1 1 0 0 0 0\n", {"NO_COLOR=1"});
  // No Ctrl+C is typed: the script's own interrupt step ends this run.
  choose("5", 1);
  exit_with_six(2);

  // NO_COLOR removes the escape sequences. The label here is "Memory USAGE:", whereas a run of
  // memory alone prints "Memory Usage:".
  EXPECT_NE(program.screen().find(kMenu + "5\nCPU USAGE:  10.0%\nCPU USAGE NORMAL\n" +
                                  "Memory USAGE:  95.0%\nERROR:root:Memory usage alert: Red\n" +
                                  "Memory usage alert: Red\n" + kSaved + kMenu),
            std::string::npos)
      << program.screen();
  EXPECT_EQ(entries(report("cpu", "green"), "CPU USAGE NORMAL"), 1);
  EXPECT_EQ(entries(report("memory", "red"), "Memory usage alert: RED"), 1);
  EXPECT_EQ(folders_below(logs()),
            (std::vector<std::string>{"cpu", "cpu/green", "memory", "memory/red"}));
}

TEST_F(Console, NetworkRunPrintsTheEightCounters) {
  // The second line's 5000000000 is above 4294967296, so a counter cut to 32 bits would show
  // 705032704. Its 1 outgoing error also outranks the 5 drops, turning yellow into red.
  PtySession& program = start("network 100 200 3 4 0 0 5 0\nnetwork 5000000000 200 3 4 0 1 5 0\n");
  // The record carries the same words without the colour reset, so including the reset waits for
  // the verdict itself, which is printed after the record.
  interrupt_run("4", 1, "PACKET ERRORS DETECTED\x1b[0m\n");
  exit_with_six(2);

  const auto counters = [](const std::string& sent, const std::string& errout) {
    return "BYTES SENT FROM DEVICE:  " + sent +
           "\nBYTES RECEIVED ON DEVICE:  200\nPACKETS SENT FROM DEVICE:  3\n"
           "PACKETS RECEIVED ON DEVICE:  4\nNUMBER OF INCOMING PACKETS WITH ERRORS:  0\n"
           "NUMBER OF OUTGOING PACKETS WITH ERRORS:  " +
           errout + "\nINCOMING PACKAGES DROPPED:  5\nOUTGOING PACKAGES DROPPED:  0\n";
  };
  const std::string cycles = "4\n" + counters("100", "0") +
                             "WARNING:root:Network USAGE ALERT: DROPPED PACKAGES DETECTED\n"
                             "\x1b[33mNetwork USAGE ALERT: DROPPED PACKAGES DETECTED\x1b[0m\n" +
                             kPrompt + counters("5000000000", "1") +
                             "ERROR:root:NETWORK USAGE ALERT: PACKET ERRORS DETECTED\n"
                             "\x1b[31mNETWORK USAGE ALERT: PACKET ERRORS DETECTED\x1b[0m\n";
  EXPECT_NE(program.screen().find(kMenu + cycles), std::string::npos) << program.screen();
  EXPECT_EQ(entries(report("network", "yellow"), "Network usage alert: YELLOW"), 1);
  EXPECT_GE(entries(report("network", "red"), "Network usage alert: RED"), 1);
}

TEST_F(Console, FailedReadingIsReportedAndSkippedNeverShownAsZero) {
  // With standard error kept apart, the records do not break up the screen texts and can be
  // matched as a whole.
  separate_stderr();
  PtySession& program =
      start("memory 89.96\ndisk fail statvfs /: Input/output error\ndisk 59.94\n");
  interrupt_run("2", 1, "Memory usage alert: Red");
  interrupt_run("3", 2, "Disk usage normal");
  exit_with_six(3);

  const std::string& screen = program.screen();
  // 89.96 is shown, and rated, as 90.0.
  EXPECT_NE(screen.find("2\nMemory Usage:  90.0%\n\x1b[31mMemory usage alert: Red\x1b[0m\n"),
            std::string::npos)
      << screen;
  // The failed first cycle leaves nothing on the screen but its prompt; the second reading, 59.94,
  // is shown as 59.9.
  EXPECT_NE(screen.find("3\n" + kPrompt + "Disk Usage:  59.9%\n\x1b[32mDisk usage normal\x1b[0m\n"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("Disk Usage:  0.0%"), std::string::npos);
  // Memory's last reading may repeat, hence the plus. The disk failure must appear exactly once,
  // with nothing after it, since normal verdicts write no record.
  const std::regex records(
      "(ERROR:root:Memory usage alert: Red\n)+ERROR:root:statvfs /: Input/output error\n");
  EXPECT_TRUE(std::regex_match(stderr_text(), records)) << stderr_text();
  // The 59.9 cycle may also repeat, so the entries saved are compared with the times it was shown,
  // not with a fixed number.
  EXPECT_EQ(entries(report("disk", "green"), "DISK USAGE NORMAL"),
            occurrences(screen, "Disk Usage:  59.9%"));
  EXPECT_GE(entries(report("memory", "red"), "Memory usage alert: RED"), 1);
}

TEST_F(Console, CtrlCJustBeforeTheCpuWaitStillEndsTheRun) {
  // The interrupt arrives as the first sample is taken, before the wait.
  PtySession& program = start("cpu interrupt\n");
  choose("1", 1);
  exit_with_six(2);
  // The closing line follows the echoed choice directly: the interrupted sample gives no figure
  // and no verdict.
  EXPECT_NE(program.screen().find(kMenu + "1\n" + kSaved + kMenu), std::string::npos)
      << program.screen();
  EXPECT_FALSE(fs::exists(home_ / "Desktop"));
}

TEST_F(Console, UnwritableReportFolderIsReportedAndTheLossCountedAtExit) {
  separate_stderr();
  // The temporary stream closes at the end of this statement, leaving a plain file, so creating
  // folders below it fails with "Not a directory".
  std::ofstream(home_) << "a file where the home folder should be";
  PtySession& program = start("memory 10\n");
  interrupt_run("2", 1, "Memory usage normal");
  // The exit status is 1 because entries are lost.
  exit_with_six(2, 1);

  EXPECT_NE(program.screen().find(kNotSaved + kMenu + "6\n" + kFarewell), std::string::npos);
  const std::string failure =
      "ERROR:root:" + home_.string() + "/Desktop/Quorvel/logs/memory/green: Not a directory\n";
  // Each failed save says what it keeps; the last record what is lost.
  const std::string none_dropped = R"(0 dropped from the full store \(0 green, 0 yellow, 0 red\))";
  // The folder failure appears twice, once for the run's save and once for the last try at exit.
  // \1 requires the count lost to equal the count kept: 3 kept must become 3 lost.
  const std::regex expected(
      failure + R"(ERROR:root:alert entries kept for the next save: (\d+) unsaved, )" +
      none_dropped + "\n" + failure +
      R"(ERROR:root:\1 alert entr(y|ies) could not be saved and will be lost: \1 unsaved, )" +
      none_dropped + ", 0 without memory\n");
  EXPECT_TRUE(std::regex_match(stderr_text(), expected)) << stderr_text();
}

TEST_F(Console, TerminationAndHangUpSaveLikeCtrlCThenEnd) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    // Reports from the SIGTERM pass would otherwise satisfy the entry check of the SIGHUP pass.
    fs::remove_all(home_);
    PtySession& program = start("cpu 95\n");
    choose("1", 1);
    // The signal goes out only after a verdict is on the screen, so there is an entry to save.
    ASSERT_TRUE(program.wait_for("CPU usage alert: Red"));
    ::kill(program.pid(), signal_number);
    const int status = program.wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    // Saved, but no closing line: the program does not return to the menu.
    EXPECT_EQ(occurrences(program.screen(), kBackToMenu), 0) << program.screen();
    EXPECT_GE(entries(report("cpu", "red"), "cpu usage exceeds 90%"), 1);
  }
}

}  // namespace
}  // namespace quorvel
