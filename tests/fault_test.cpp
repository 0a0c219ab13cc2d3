// Faults from outside, end to end under a pseudo-terminal: report folders
// that refuse writing, a write cut off by the file-size limit, start-up
// folders that cannot be made, kernel files that cannot be read, signals at
// every kind of moment, and junk typed at the menu. Whatever happens, the
// program goes on, and each verdict on the screen is saved exactly once or
// counted as lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/components.h"
#include "core/entry_time.h"
#include "core/report_names.h"
#include "support/console_fixture.h"
#include "support/eventually.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary

constexpr uid_t kNobody = 65534;
constexpr uid_t kNoAccount = 54321;  // a user id with no entry in the account database

bool is_root() { return ::geteuid() == 0; }

class Faults : public ConsoleFixture {
 protected:
  // Root passes every permission check, so refusals are tried as another
  // user, who runs a copy of the program that the launcher makes readable
  // to all; the test's folders are opened to that user too.
  void run_unprivileged(uid_t uid = kNobody) {
    if (!is_root()) return;
    options_.run_as = uid;
    fs::permissions(scratch_.path(), fs::perms::all);
    fs::permissions(cwd_.path(), fs::perms::all);
  }

  void make_unwritable(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, is_root() ? fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec
                                      : fs::perms::owner_read | fs::perms::owner_exec);
  }

  // The real program, with this machine's own readings.
  void use_real_program() { options_.program = QUORVEL_PROGRAM; }

  // A memory run of at least two cycles, ended with Ctrl+C once the save has
  // been tried, so that a report holds more than one entry.
  void memory_run_of_two_cycles(int menus) {
    choose("2", menus);
    ASSERT_TRUE(session_->wait_for(kPrompt, 2)) << session_->screen();
    session_->type("\x03");
    ASSERT_TRUE(session_->wait_for(kBackToMenu, menus)) << session_->screen();
  }

  // Nothing of the failed saves reached a report file, not even half an entry.
  void expect_nothing_saved() {
    for_each_row([&](const Outcome& row) { EXPECT_EQ(entries_saved(row), 0); });
  }

  // The failed save was reported, and at the exit the unsaved entries are
  // counted as lost: one per verdict shown.
  void expect_reported_then_counted_lost(const std::string& failure) {
    const std::string& screen = session_->screen();
    EXPECT_TRUE(std::regex_search(screen, std::regex("ERROR:root:" + failure + "\n")))
        << failure << "\n"
        << screen;
    const int shown = all_verdicts_shown();
    EXPECT_GE(shown, 2);
    const std::string lost =
        "ERROR:root:" + std::to_string(shown) +
        " alert entries could not be saved and will be lost: " + std::to_string(shown) +
        " unsaved, 0 dropped from the full store (0 green, 0 yellow, 0 red), "
        "0 without memory\n";
    EXPECT_TRUE(screen.ends_with(lost)) << screen;
    expect_nothing_saved();
  }
};

TEST_F(Faults, DesktopThatIsAFileRefusesTheReportsUntilItIsMoved) {
  use_real_program();
  fs::create_directories(home_);
  std::ofstream(home_ / "Desktop") << "a file where the folder should be";
  start("");
  memory_run_of_two_cycles(1);
  EXPECT_TRUE(std::regex_search(session_->screen(),
                                std::regex("ERROR:root:" + logs().string() +
                                           "/memory/(red|yellow|green): Not a directory\n")));
  // A failed save is not announced as saved.
  EXPECT_EQ(occurrences(session_->screen(), kNotSaved), 1) << session_->screen();
  EXPECT_EQ(occurrences(session_->screen(), kSaved), 0) << session_->screen();
  expect_nothing_saved();

  // The next save also takes the entries that the failed one left behind.
  fs::remove(home_ / "Desktop");
  interrupt_run("3", 2, kPrompt, occurrences(session_->screen(), kPrompt) + 1);
  exit_with_six(3);
  EXPECT_EQ(session_->screen().find("will be lost"), std::string::npos);
  expect_every_verdict_saved();
}

TEST_F(Faults, HomeThatCannotBeWrittenRefusesTheReportsUntilItCan) {
  use_real_program();
  run_unprivileged();
  make_unwritable(home_);
  start("");
  memory_run_of_two_cycles(1);
  EXPECT_TRUE(std::regex_search(session_->screen(),
                                std::regex("ERROR:root:" + logs().string() +
                                           "/memory/(red|yellow|green): Permission denied\n")))
      << session_->screen();

  fs::permissions(home_, fs::perms::all);
  interrupt_run("3", 2, kPrompt, occurrences(session_->screen(), kPrompt) + 1);
  exit_with_six(3);
  EXPECT_EQ(session_->screen().find("will be lost"), std::string::npos);
  expect_every_verdict_saved();
}

TEST_F(Faults, HomeThatCannotBeFoundIsReportedAndTheEntriesCountedLost) {
  if (!is_root() || ::getpwuid(kNoAccount) != nullptr) {
    GTEST_SKIP() << "needs root and a user id without an account";
  }
  use_real_program();
  run_unprivileged(kNoAccount);
  set_home_ = false;
  options_.unset.push_back("HOME");
  start("");
  memory_run_of_two_cycles(1);
  exit_with_six(2, 1);
  expect_reported_then_counted_lost("HOME: not set, and the account database has no entry");
}

TEST_F(Faults, MissingHomeIsCreatedWithTheReportFolders) {
  use_real_program();
  home_ = scratch_.path() / "not-yet" / "home";
  start("");
  memory_run_of_two_cycles(1);
  exit_with_six(2);
  EXPECT_EQ(session_->screen().find("ERROR:root:"), std::string::npos) << session_->screen();
  expect_every_verdict_saved();
}

TEST_F(Faults, WriteCutOffPartWayLeavesNoHalfEntryAndTheEntriesAreKept) {
  // Two entries take about 80 bytes, so the write stops part-way, as on a
  // full disk, and then fails with EFBIG.
  use_real_program();
  options_.file_size_limit = 64;
  start("");
  memory_run_of_two_cycles(1);
  exit_with_six(2, 1);
  expect_reported_then_counted_lost(logs().string() +
                                    "/memory/(red|yellow|green)/memory_\\S+\\.txt: File too large");
  // Each failed save removed the file it had created: no empty reports.
  EXPECT_TRUE(reports("memory", "green").empty());
}

// ---- Locks ----

// Another process holds the lock of every name that a memory/yellow save
// may take in the next minute, as a second instance saving or a reader
// would.
class HeldLocks {
 public:
  explicit HeldLocks(const fs::path& folder) {
    fs::create_directories(folder);
    const std::time_t now = std::time(nullptr);
    for (std::time_t second = now - 1; second < now + 60; ++second) {
      const fs::path file =
          folder / report_name(Component::memory, Severity::yellow, file_time(second));
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ADD_FAILURE() << file;
      held_.push_back(fd);
    }
  }
  ~HeldLocks() { release(); }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  std::vector<int> held_;
};

const std::string kLocked = ": locked by another process; the entries are kept for the next save\n";

TEST_F(Faults, ALockHeldElsewhereIsGivenUpAndTheEntriesSavedNextTime) {
  start("memory 72.4\n");
  HeldLocks locks(logs() / "memory/yellow");
  memory_run_of_two_cycles(1);
  EXPECT_NE(session_->screen().find(kLocked), std::string::npos) << session_->screen();
  EXPECT_EQ(occurrences(session_->screen(), kNotSaved), 1) << session_->screen();
  locks.release();
  // The exit's last try saves them.
  exit_with_six(2);
  EXPECT_EQ(session_->screen().find("will be lost"), std::string::npos) << session_->screen();
  expect_every_verdict_saved();
}

TEST_F(Faults, TerminationEndsALockWaitAtOnceAndTheFirstStopSignalStands) {
  start("memory 72.4\n");
  HeldLocks locks(logs() / "memory/yellow");
  choose("2", 1);
  ASSERT_TRUE(session_->wait_for(kPrompt, 2)) << session_->screen();
  ::kill(session_->pid(), SIGTERM);
  // Two signals pending together are delivered lowest number first, so
  // SIGHUP follows once SIGTERM has been taken: the wait has given up.
  ASSERT_TRUE(session_->wait_for(kLocked)) << session_->screen();
  ::kill(session_->pid(), SIGHUP);  // the program may have ended already
  const int status = session_->wait_exit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_NE(session_->screen().find("could not be saved and will be lost"), std::string::npos);
}

// A signal that stops the program during its last save, after choice 6,
// ends it by that signal, as at any other moment, once the unsaved entries
// are counted lost; status 1 is for a program that ends on its own.
TEST_F(Faults, AStopDuringTheLastSaveEndsByItsSignal) {
  for (const int stop : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stop);
    start("memory 72.4\n");
    HeldLocks locks(logs() / "memory/yellow");
    memory_run_of_two_cycles(1);
    session_->type("6\n");
    ASSERT_TRUE(session_->wait_for(kFarewell)) << session_->screen();
    ::kill(session_->pid(), stop);
    const int status = session_->wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), stop);
    EXPECT_NE(session_->screen().find("could not be saved and will be lost"), std::string::npos)
        << session_->screen();
    locks.release();
    fs::remove_all(logs());
  }
}

// A lock held elsewhere for a moment, as by a sibling's save or a reader,
// when SIGTERM or SIGHUP ends a run: the save still waits a tick for it,
// and every verdict shown is saved.
TEST_F(Faults, TerminationStillWaitsATickForALockHeldForAMoment) {
  if (!testing::emulator_command().empty()) {
    GTEST_SKIP() << "the emulator would preload the target's library into itself";
  }
  for (const int stop : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(stop);
    start("memory 72.4\n", {std::string("LD_PRELOAD=") + QUORVEL_BRIEF_LOCK,
                            "ASAN_OPTIONS=verify_asan_link_order=0"});
    choose("2", 1);
    ASSERT_TRUE(session_->wait_for(kPrompt, 2)) << session_->screen();
    ::kill(session_->pid(), stop);
    const int status = session_->wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), stop);
    EXPECT_EQ(session_->screen().find("ERROR:root:"), std::string::npos) << session_->screen();
    expect_every_verdict_saved();
    fs::remove_all(logs());  // the next signal's run counts its own
  }
}

// Every report file locked elsewhere for good, four of them in one save:
// the save waits kLockPatience in all, not per file; a second Ctrl+C ends
// even that wait at once. Neither leaves an empty report file behind.
TEST_F(Faults, OneLockWaitPerSaveAndASecondCtrlCEndsIt) {
  if (!testing::emulator_command().empty()) {
    GTEST_SKIP() << "the emulator would preload the target's library into itself";
  }
  start("cpu 95\nmemory 72.4\ndisk 10\nnetwork 0 0 0 0 1 0 0 0\n",
        {std::string("LD_PRELOAD=") + QUORVEL_HELD_LOCKS, "ASAN_OPTIONS=verify_asan_link_order=0"});
  const auto locked_files = [&] { return occurrences(session_->screen(), kLocked); };
  // The one bound a stop promises: 1 s, plus the one lock wait of a save.
  constexpr std::chrono::milliseconds kStopBound{1000};
  constexpr std::chrono::milliseconds kSlack{2000};

  interrupt_run("5", 1, kPrompt);
  ASSERT_TRUE(session_->wait_for_within(kNotSaved, 1, kStopBound + kLockPatience + kSlack))
      << session_->screen();
  EXPECT_EQ(locked_files(), 4) << session_->screen();

  // Again, and a second press once the save waits on a report file.
  interrupt_run("5", 2, kPrompt, 2);
  const std::string fd_folder = "/proc/" + std::to_string(session_->pid()) + "/fd";
  ASSERT_TRUE(eventually([&] {
    std::error_code gone;
    for (const auto& fd : fs::directory_iterator(fd_folder, gone)) {
      if (fs::read_symlink(fd.path(), gone).string().find("/logs/") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << "the save never opened a report file";
  session_->type("\x03");
  ASSERT_TRUE(session_->wait_for_within(kNotSaved, 2, kStopBound + kSlack)) << session_->screen();

  // The exit's last try gives up too; every entry is counted as lost.
  exit_with_six(3, 1);
  const std::string lost =
      std::to_string(all_verdicts_shown()) + " alert entries could not be saved";
  EXPECT_NE(session_->screen().find(lost), std::string::npos) << session_->screen();
  for (const auto& entry : fs::recursive_directory_iterator(logs())) {
    EXPECT_FALSE(entry.is_regular_file()) << "left behind: " << entry.path();
  }
}

TEST_F(Faults, AFileSystemWithoutLocksIsWrittenWithout) {
  if (!testing::emulator_command().empty()) {
    GTEST_SKIP() << "the emulator would preload the target's library into itself";
  }
  // The sanitizers' runtime must otherwise come first among the libraries.
  start("memory 72.4\n",
        {std::string("LD_PRELOAD=") + QUORVEL_NO_LOCKS, "ASAN_OPTIONS=verify_asan_link_order=0"});
  memory_run_of_two_cycles(1);
  EXPECT_EQ(occurrences(session_->screen(), kSaved), 1) << session_->screen();
  exit_with_six(2);
  EXPECT_EQ(session_->screen().find("ERROR:root:"), std::string::npos) << session_->screen();
  expect_every_verdict_saved();
  for (const fs::path& file : reports("memory", "yellow")) EXPECT_GT(fs::file_size(file), 0u);
}

// Without hard links a report is made at its name and locked after; it is
// written all the same, and nothing but reports is left in the tree.
TEST_F(Faults, AFileSystemWithoutHardLinksIsWrittenToo) {
  if (!testing::emulator_command().empty()) {
    GTEST_SKIP() << "the emulator would preload the target's library into itself";
  }
  start("memory 72.4\n",
        {std::string("LD_PRELOAD=") + QUORVEL_NO_LINKS, "ASAN_OPTIONS=verify_asan_link_order=0"});
  memory_run_of_two_cycles(1);
  EXPECT_EQ(occurrences(session_->screen(), kSaved), 1) << session_->screen();
  exit_with_six(2);
  EXPECT_EQ(session_->screen().find("ERROR:root:"), std::string::npos) << session_->screen();
  expect_every_verdict_saved();
  for (const auto& entry : fs::recursive_directory_iterator(logs())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().extension(), ".txt") << entry.path();
    }
  }
}

// A temporary name swapped for a link to a file outside the tree just
// before it gets the report's name: the save sees that the name is not
// its file, writes nothing anywhere, and keeps the entries; the outside
// file is untouched, and the exit's last try is refused at the link.
TEST_F(Faults, ATemporaryNameSwappedForALinkIsNeverWrittenThrough) {
  if (!testing::emulator_command().empty()) {
    GTEST_SKIP() << "the emulator would preload the target's library into itself";
  }
  const fs::path decoy = scratch_.path() / "decoy";
  std::ofstream(decoy) << "not ours";
  start("memory 72.4\n",
        {std::string("LD_PRELOAD=") + QUORVEL_SWAPPED_LINK, "QUORVEL_DECOY=" + decoy.string(),
         "ASAN_OPTIONS=verify_asan_link_order=0"});
  choose("2", 1);
  ASSERT_TRUE(session_->wait_for(kPrompt, 2)) << session_->screen();
  session_->type("\x03");
  ASSERT_TRUE(session_->wait_for(kNotSaved, 1)) << session_->screen();
  EXPECT_NE(session_->screen().find("replaced while being made; not written"), std::string::npos)
      << session_->screen();
  exit_with_six(2, 1);
  EXPECT_EQ(file_text(decoy), "not ours");
}

// ---- Start-up folders ----

struct StartupFault {
  const char* name;
  const char* file_at;  // a file where this folder of the tree should be, or null
  const char* records;  // standard error, all of it
};

void PrintTo(const StartupFault& fault, std::ostream* out) { *out << fault.name; }

class StartupFolders : public Faults, public ::testing::WithParamInterface<StartupFault> {};

// One cause, one record: the folders below one that cannot be made are not
// tried; the other components' folders still are.
TEST_P(StartupFolders, EachCauseIsReportedOnceAndStartUpGoesOn) {
  separate_stderr();
  const StartupFault& fault = GetParam();
  if (fault.file_at != nullptr) {
    fs::create_directories((cwd_.path() / fault.file_at).parent_path());
    std::ofstream(cwd_.path() / fault.file_at) << "a file where a folder should be";
  } else {
    run_unprivileged();
    make_unwritable(cwd_.path());
  }
  start("");
  exit_with_six(1);
  EXPECT_EQ(stderr_text(), fault.records);
  if (fault.file_at != nullptr && std::string(fault.file_at) == "Quorvel/logs/disk") {
    EXPECT_EQ(folders_below(cwd_.path() / "Quorvel/logs"),
              (std::vector<std::string>{"cpu", "cpu/green", "cpu/red", "cpu/yellow", "memory",
                                        "memory/green", "memory/red", "memory/yellow", "network",
                                        "network/green", "network/red", "network/yellow"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, StartupFolders,
                         ::testing::Values(StartupFault{"QuorvelIsAFile", "Quorvel",
                                                        "ERROR:root:Quorvel: Not a directory\n"},
                                           StartupFault{"WorkingFolderUnwritable", nullptr,
                                                        "ERROR:root:Quorvel: Permission denied\n"},
                                           StartupFault{
                                               "ComponentFolderIsAFile", "Quorvel/logs/disk",
                                               "ERROR:root:Quorvel/logs/disk: Not a directory\n"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Kernel files that cannot be read ----

TEST_F(Faults, UnreadableOrMalformedKernelFilesAreReportedAndTheRunGoesOn) {
  separate_stderr();
  start(
      "cpu fail /proc/stat: Permission denied\ncpu 10\n"
      "memory fail /proc/meminfo: no MemTotal line\nmemory 70\n"
      "disk fail statvfs /: Input/output error\ndisk 95\n"
      "network fail /proc/net/dev: malformed line for eth0\nnetwork 1 2 3 4 0 0 0 0\n");
  interrupt_run("5", 1, kPrompt + "CPU USAGE:  10.0%");
  exit_with_six(2);

  // The first cycle prints nothing but its prompt; no failure is shown as 0.
  EXPECT_NE(session_->screen().find(kMenu + "5\n" + kPrompt + "CPU USAGE:  10.0%\n"),
            std::string::npos)
      << session_->screen();
  EXPECT_TRUE(
      stderr_text().starts_with("ERROR:root:/proc/stat: Permission denied\n"
                                "ERROR:root:/proc/meminfo: no MemTotal line\n"
                                "ERROR:root:statvfs /: Input/output error\n"
                                "ERROR:root:/proc/net/dev: malformed line for eth0\n"))
      << stderr_text();
  expect_every_verdict_saved();
}

// ---- Signals ----

struct StopSignal {
  const char* choice;
  int signal_number;
};

void PrintTo(const StopSignal& stop, std::ostream* out) {
  *out << "choice " << stop.choice << ", signal " << stop.signal_number;
}

class StopSignals : public Faults, public ::testing::WithParamInterface<StopSignal> {};

TEST_P(StopSignals, SaveEverythingShownThenEndByTheSignal) {
  use_real_program();
  start("");
  choose(GetParam().choice, 1);
  ASSERT_TRUE(session_->wait_for(kRunPromptStart)) << session_->screen();
  ::kill(session_->pid(), GetParam().signal_number);
  const int status = session_->wait_exit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), GetParam().signal_number);
  // The program ends instead of returning to the menu: no closing line,
  // which would say it returns there.
  EXPECT_EQ(occurrences(session_->screen(), kBackToMenu), 0) << session_->screen();
  EXPECT_EQ(session_->screen().find(kNotSavedStart), std::string::npos) << session_->screen();
  EXPECT_GE(all_verdicts_shown(), 1);
  expect_every_verdict_saved();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StopSignals,
    ::testing::Values(StopSignal{"1", SIGTERM}, StopSignal{"2", SIGTERM}, StopSignal{"3", SIGTERM},
                      StopSignal{"4", SIGTERM}, StopSignal{"5", SIGTERM}, StopSignal{"1", SIGHUP},
                      StopSignal{"2", SIGHUP}, StopSignal{"3", SIGHUP}, StopSignal{"4", SIGHUP},
                      StopSignal{"5", SIGHUP}),
    [](const auto& param_info) {
      return std::string(param_info.param.signal_number == SIGTERM ? "Term" : "HangUp") + "InRun" +
             param_info.param.choice;
    });

// ---- Ctrl+C at each kind of moment ----

TEST_F(Faults, CtrlCInTheCpuMeasurementEndsItUnrated) {
  start("cpu 95\n");
  // The next cycle's measurement starts as soon as the prompt is shown.
  interrupt_run("1", 1, kCpuPrompt);
  exit_with_six(2);
  const std::string& screen = session_->screen();
  const std::string after_prompt = screen.substr(screen.find(kCpuPrompt) + kCpuPrompt.size());
  EXPECT_TRUE(after_prompt.starts_with("^C" + kSaved + kMenu)) << screen;
  EXPECT_EQ(all_verdicts_shown(), 1);
  expect_every_verdict_saved();
}

TEST_F(Faults, CtrlCInThePauseEndsTheRunBeforeItsPrompt) {
  start("memory 70\n");
  interrupt_run("2", 1, "Memory usage alert: Yellow\x1b[0m\n");
  exit_with_six(2);
  EXPECT_EQ(occurrences(session_->screen(), kPrompt), 0) << session_->screen();
  EXPECT_EQ(all_verdicts_shown(), 1);
  expect_every_verdict_saved();
}

class CtrlCBetweenBlocks : public Faults, public ::testing::WithParamInterface<Component> {};

// The interrupt arrives while the block's reading is taken: the blocks
// before it are rated and saved, it and those after it are not rated.
TEST_P(CtrlCBetweenBlocks, KeepsTheBlocksBeforeAndRatesNoneAfter) {
  const std::array<std::string, 4> readings{"95", "70", "10", "0 0 0 0 1 0 0 0"};
  std::string script;
  for (Component component : kComponents) {
    const std::string step =
        component == GetParam() ? "interrupt" : readings[static_cast<std::size_t>(component)];
    script += std::string(component_name(component)) + " " + step + "\n";
  }
  start(script);
  choose("5", 1);
  exit_with_six(2);
  for (Component component : kComponents) {
    int shown = 0;
    for (Severity severity : kSeverities) shown += verdicts_shown(outcome_for(component, severity));
    EXPECT_EQ(shown, component < GetParam() ? 1 : 0) << component_name(component);
  }
  EXPECT_NE(session_->screen().find(kSaved + kMenu), std::string::npos);
  expect_every_verdict_saved();
}

INSTANTIATE_TEST_SUITE_P(Faults, CtrlCBetweenBlocks,
                         ::testing::Values(Component::memory, Component::disk, Component::network),
                         [](const auto& param_info) {
                           return std::string(component_name(param_info.param));
                         });

// ---- Junk at the menu ----

struct Junk {
  const char* name;
  std::string bytes;
};

void PrintTo(const Junk& junk, std::ostream* out) { *out << junk.name; }

class JunkAtTheMenu : public Faults, public ::testing::WithParamInterface<Junk> {};

// The bytes reach the program as typed (no line editing, no echo).
TEST_P(JunkAtTheMenu, IsOneWrongChoice) {
  options_.raw_input = true;
  start("");
  session_->type(GetParam().bytes + "\n");
  exit_with_six(2);
  const std::string& screen = session_->screen();
  EXPECT_EQ(screen.substr(screen.find('\n') + 1), kBanner + kMenu + kError + kMenu + kFarewell);
}

INSTANTIATE_TEST_SUITE_P(Faults, JunkAtTheMenu,
                         ::testing::Values(Junk{"NulBytes", std::string("1\0\0", 3)},
                                           Junk{"InvalidUtf8", "\xff\xfe\xc3\x28"},
                                           Junk{"EscapeSequences", "\x1b[A\x1b[2J\x1b]0;x\x07"},
                                           Junk{"OneMegabyteLine", std::string(1 << 20, '1')}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quorvel
