// quorvel-tidy: the merge of a day as a pure function, and the program on
// real trees in temporary folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/pause.h"
#include "support/temp_dir.h"
#include "support/tidy_tree.h"
#include "tidy/day_merge.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using tidy::DaySource;

constexpr Component kCpu = Component::cpu;
constexpr Severity kGreen = Severity::green;

std::string cpu(int second) { return tidy_entry(kCpu, kGreen, "2026-12-15", second); }

TEST(TidyMerge, JoinsByEntryTimeKeepingNameOrderOnTies) {
  struct Case {
    const char* what;
    std::vector<DaySource> sources;
    std::string joined;
  };
  const std::vector<Case> cases = {
      {"sources out of order",
       {{"cpu_green_2026-12-15_10:00:00.txt", cpu(50) + cpu(60)},
        {"cpu_green_2026-12-15_11:00:00.txt", cpu(10) + cpu(55)}},
       cpu(10) + cpu(50) + cpu(55) + cpu(60)},
      {"a day file and stragglers",
       {{"cpu_green_2026-12-15.txt", cpu(1) + cpu(2) + cpu(9)},
        {"cpu_green_2026-12-15_23:00:00.txt", cpu(5)}},
       cpu(1) + cpu(2) + cpu(5) + cpu(9)},
      // Entries of one folder and second are the same bytes, so a tie
      // shows only in the count: each kept once, none dropped.
      {"ties across files, a clock put back within one",
       {{"cpu_green_2026-12-15_10:00:00.txt", cpu(7) + cpu(3)},
        {"cpu_green_2026-12-15_11:00:00.txt", cpu(3)}},
       cpu(3) + cpu(3) + cpu(7)},
      {"nothing to join", {{"cpu_green_2026-12-15_10:00:00.txt", ""}}, ""},
  };
  for (const Case& c : cases) {
    const auto joined = tidy::merge_day(c.sources, kCpu, kGreen);
    ASSERT_TRUE(joined) << c.what;
    EXPECT_EQ(*joined, c.joined) << c.what;
  }
  std::size_t bad = 99;
  EXPECT_FALSE(tidy::merge_day({{"a", cpu(1)}, {"b", cpu(2).substr(1)}}, kCpu, kGreen, &bad));
  EXPECT_EQ(bad, 1u);
}

TEST(TidyMerge, DayNamesAndTheSizeOrder) {
  EXPECT_FALSE(tidy::parse_day_name("cpu_green_2026-02-30.txt", kCpu, kGreen));
  EXPECT_FALSE(tidy::parse_day_name("cpu_red_2026-02-03.txt", kCpu, kGreen));
  EXPECT_FALSE(tidy::parse_day_name(".quorvel-tidy-12-2026-02-03", kCpu, kGreen));
  EXPECT_TRUE(tidy::parse_day_name("cpu_green_2026-02-03.txt", kCpu, kGreen)->joined);
  EXPECT_FALSE(tidy::parse_day_name("cpu_green_2026-02-03_23:59:60.txt", kCpu, kGreen)->joined);
  // Green days go before yellow, yellow before red, oldest first in each,
  // and only until the total is within the limit.
  const std::vector<tidy::DayGroup> groups = {{Severity::red, "2026-01-01", 10},
                                              {Severity::green, "2026-01-03", 10},
                                              {Severity::yellow, "2026-01-01", 10},
                                              {Severity::green, "2026-01-02", 10}};
  EXPECT_EQ(tidy::over_size(groups, 45, 20), (std::vector<std::size_t>{3, 1, 2}));
  EXPECT_EQ(tidy::over_size(groups, 45, 45), std::vector<std::size_t>{});
}

class TidyTree : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "logs"; }
  fs::path folder(Component c = kCpu, Severity s = kGreen) const {
    return root() / folder_of(c, s);
  }
  // A save of `back` days ago at `second`, holding entries at `seconds`.
  fs::path save(int back, int second, const std::vector<int>& seconds, Component c = kCpu,
                Severity s = kGreen) {
    const std::string day = day_before_today(back);
    std::string text;
    for (const int at : seconds) text += tidy_entry(c, s, day, at);
    fs::path path = folder(c, s) / save_name(c, s, day, second);
    put_file(path, text);
    return path;
  }
  std::vector<std::string> names(const fs::path& where) const {
    std::vector<std::string> found;
    for (const auto& item : fs::directory_iterator(where)) {
      found.push_back(item.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // The tidy started on the tree, its output gathered by finish().
  std::unique_ptr<Child> start(std::vector<std::string> args, std::function<void()> prepare = {}) {
    make_old_tree_lock(root());
    LaunchOptions launch;
    launch.program = QUORVEL_TIDY;
    args.insert(args.begin(), {"--root", root().string()});
    launch.args = std::move(args);
    launch.out = Stream::pipe();
    launch.err_to_out = true;
    launch.prepare = std::move(prepare);
    return std::make_unique<Child>(launch);
  }
  static Ran finish(Child& child) {
    Ran ran;
    ran.err = read_all(child.output());
    const int status = child.wait();
    if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
    return ran;
  }
  // A descriptor of `path` holding `how` (LOCK_SH, LOCK_EX), or -1.
  static int held(const fs::path& path, int how) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, how | LOCK_NB) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  TempDir dir_;
};

TEST_F(TidyTree, JoinsAPastDayExactlyAndLeavesTodayAlone) {
  save(1, 7200, {7000, 7100});
  save(1, 3600, {3500, 7050});
  const fs::path today = save(0, 60, {30});
  const TreeEntries before = tree_entries(root());
  const Ran ran = run_tidy(root(), {});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  const std::string day = day_before_today(1);
  EXPECT_EQ(names(folder()),
            (std::vector<std::string>{day_name(kCpu, kGreen, day), today.filename().string()}));
  EXPECT_EQ(file_text(folder() / day_name(kCpu, kGreen, day)),
            tidy_entry(kCpu, kGreen, day, 3500) + tidy_entry(kCpu, kGreen, day, 7000) +
                tidy_entry(kCpu, kGreen, day, 7050) + tidy_entry(kCpu, kGreen, day, 7100));
  EXPECT_EQ(tree_entries(root()), before);
  // A straggler joins the day file; a second run then has nothing to do.
  save(1, 9000, {10});
  EXPECT_EQ(run_tidy(root(), {}).status, 0);
  EXPECT_EQ(file_text(folder() / day_name(kCpu, kGreen, day)).substr(0, 19), day + " 00:00:10");
  EXPECT_EQ(names(folder()).size(), 2u);
  EXPECT_EQ(names(root()), (std::vector<std::string>{".quorvel-tidy.lock", "cpu"}));
}

TEST_F(TidyTree, LeavesLinksFifosHardLinksLockedAndMalformedFilesAlone) {
  enum class Kind { symlink, fifo, hard_link, locked, malformed };
  struct Case {
    Kind kind;
    const char* reason;
  };
  for (const Case c : {Case{Kind::symlink, "a link"}, Case{Kind::fifo, "not a regular file"},
                       Case{Kind::hard_link, "a hard link (more names than one)"},
                       Case{Kind::locked, "locked by another process"},
                       Case{Kind::malformed, "malformed entry at byte 0"}}) {
    fs::remove_all(root());
    const fs::path kept = save(2, 100, {50});
    const fs::path odd = folder() / save_name(kCpu, kGreen, day_before_today(2), 200);
    int held = -1;
    switch (c.kind) {
      case Kind::symlink:
        fs::create_symlink(kept, odd);
        break;
      case Kind::fifo:
        ASSERT_EQ(::mkfifo(odd.c_str(), 0644), 0);
        break;
      case Kind::hard_link:
        put_file(dir_.path() / "outside", tidy_entry(kCpu, kGreen, day_before_today(2), 9));
        fs::create_hard_link(dir_.path() / "outside", odd);
        break;
      case Kind::locked:
        put_file(odd, tidy_entry(kCpu, kGreen, day_before_today(2), 9));
        held = ::open(odd.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        break;
      case Kind::malformed:
        put_file(odd, "not an entry");
        break;
    }
    const Ran ran = run_tidy(root(), {});
    if (held >= 0) ::close(held);
    EXPECT_EQ(ran.status, 1) << c.reason;
    EXPECT_EQ(ran.err, "quorvel-tidy: " + odd.string() + ": " + c.reason + "\n");
    EXPECT_TRUE(fs::exists(fs::symlink_status(odd))) << c.reason;
    EXPECT_FALSE(fs::exists(kept)) << c.reason;
    EXPECT_EQ(file_text(folder() / day_name(kCpu, kGreen, day_before_today(2))),
              tidy_entry(kCpu, kGreen, day_before_today(2), 50))
        << c.reason;
    fs::remove(dir_.path() / "outside");
  }
}

TEST_F(TidyTree, SkipsAFolderThatIsALink) {
  save(1, 100, {50}, kCpu, Severity::red);
  fs::create_directories(dir_.path() / "elsewhere");
  save(1, 100, {50}, Component::memory, kGreen);
  fs::rename(folder(Component::memory, kGreen), dir_.path() / "elsewhere" / "green");
  fs::create_directory_symlink(dir_.path() / "elsewhere" / "green",
                               folder(Component::memory, kGreen));
  const Ran ran = run_tidy(root(), {});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "quorvel-tidy: " + folder(Component::memory, kGreen).string() + ": a link\n");
  EXPECT_EQ(names(dir_.path() / "elsewhere" / "green").size(), 1u);
  EXPECT_EQ(names(folder(kCpu, Severity::red)),
            std::vector<std::string>{day_name(kCpu, Severity::red, day_before_today(1))});
}

TEST_F(TidyTree, RetentionByAgeAndBySizeGreenFirst) {
  // 40 bytes an entry; ten entries a file.
  const std::vector<int> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (const int back : {0, 1, 2, 5, 9}) {
    for (const Severity s : kSeverities) save(back, 100, ten, Component::disk, s);
  }
  const auto days_left = [&](Severity s) {
    std::vector<std::string> days;
    for (const std::string& name : names(folder(Component::disk, s))) {
      days.push_back(name.substr(std::string("disk_").size() + severity_name(s).size() + 1, 10));
    }
    return days;
  };
  // Green kept 2 days, the others 5: the day 9 back goes from all three.
  EXPECT_EQ(run_tidy(root(), {"--keep-days", "5", "--keep-green-days", "2"}).status, 0);
  EXPECT_EQ(days_left(kGreen), (std::vector<std::string>{day_before_today(2), day_before_today(1),
                                                         day_before_today(0)}));
  EXPECT_EQ(days_left(Severity::red).size(), 4u);
  // What is left: 3 green, 4 yellow, 4 red files. A limit just below the
  // total less both past green days and the oldest yellow takes those
  // three; today's files stay whatever the limit.
  const auto bytes = [&](Severity s, int back) {
    const std::string day = day_before_today(back);
    return fs::file_size(folder(Component::disk, s) / day_name(Component::disk, s, day));
  };
  std::uintmax_t total = 0;
  for (const auto& item : fs::recursive_directory_iterator(root())) {
    if (item.is_regular_file()) total += item.file_size();
  }
  const std::uintmax_t limit =
      total - bytes(kGreen, 1) - bytes(kGreen, 2) - bytes(Severity::yellow, 5);
  EXPECT_EQ(run_tidy(root(), {"--max-size", std::to_string(limit)}).status, 0);
  EXPECT_EQ(days_left(kGreen), std::vector<std::string>{day_before_today(0)});
  EXPECT_EQ(days_left(Severity::yellow).size(), 3u);
  EXPECT_EQ(days_left(Severity::red).size(), 4u);
  EXPECT_EQ(run_tidy(root(), {"--max-size", "0"}).status, 0);
  for (const Severity s : kSeverities)
    EXPECT_EQ(days_left(s), std::vector<std::string>{day_before_today(0)});
}

TEST_F(TidyTree, AFullDiskLeavesTheDayAsItWas) {
  const std::vector<int> many(40, 5);
  save(1, 100, many);
  save(1, 200, many);
  const TreeEntries before = tree_entries(root());
  const std::vector<std::string> files = names(folder());
  const Ran ran = run_tidy(root(), {}, 1000);
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find(day_name(kCpu, kGreen, day_before_today(1)) + ": File too large"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(names(folder()), files);
  EXPECT_EQ(tree_entries(root()), before);
}

TEST_F(TidyTree, FinishesOrRollsBackACommitThatAKillInterrupted) {
  const std::string day = day_before_today(3);
  const fs::path a = save(3, 100, {1});
  const fs::path b = save(3, 200, {2});
  const fs::path joined = folder() / day_name(kCpu, kGreen, day);
  put_file(joined, tidy_entry(kCpu, kGreen, day, 1) + tidy_entry(kCpu, kGreen, day, 2));
  // The journal names the day file and the inode of the file that the
  // commit renames there.
  const auto journal = [&](const fs::path& new_file) {
    struct stat status {};
    EXPECT_EQ(::stat(new_file.c_str(), &status), 0);
    put_file(root() / ".quorvel-tidy.journal",
             "quorvel-tidy journal 1\nday cpu/green/" + joined.filename().string() + " " +
                 std::to_string(status.st_ino) + "\nsource cpu/green/" + a.filename().string() +
                 "\nsource cpu/green/" + b.filename().string() + "\n");
  };
  // The rename was done, one unlink was not: the next run finishes it.
  journal(joined);
  fs::remove(a);
  const TreeEntries committed = tree_entries(root());
  EXPECT_EQ(committed.at("cpu/green/" + day).size(), 2u);
  EXPECT_EQ(run_tidy(root(), {}).status, 0);
  EXPECT_EQ(names(folder()), std::vector<std::string>{joined.filename().string()});
  EXPECT_EQ(tree_entries(root()), committed);
  // Killed before the rename: the journal names a temporary of a dead
  // process, so the saves stay and are joined afresh.
  fs::remove(joined);
  save(3, 100, {1});
  save(3, 200, {2});
  const fs::path temporary = folder() / ".quorvel-tidy-999999999-x";
  put_file(temporary, tidy_entry(kCpu, kGreen, day, 1) + tidy_entry(kCpu, kGreen, day, 2));
  journal(temporary);
  const TreeEntries rolled_back = tree_entries(root());
  EXPECT_EQ(rolled_back.at("cpu/green/" + day).size(), 2u);
  EXPECT_EQ(run_tidy(root(), {}).status, 0);
  EXPECT_EQ(names(folder()), std::vector<std::string>{joined.filename().string()});
  EXPECT_EQ(tree_entries(root()), rolled_back);
  EXPECT_FALSE(fs::exists(root() / ".quorvel-tidy.journal"));
}

// A journal that is there but cannot be read (no descriptor to spare) is
// kept, and nothing changes: removed, its saves would stay beside the day
// file that holds them and be joined again. Something else at its name is
// said and left.
TEST_F(TidyTree, AJournalThatCannotBeReadIsKeptAndNothingChanges) {
  const std::string day = day_before_today(3);
  const fs::path a = save(3, 100, {1});
  const fs::path joined = folder() / day_name(kCpu, kGreen, day);
  put_file(joined, tidy_entry(kCpu, kGreen, day, 1));
  struct stat status {};
  ASSERT_EQ(::stat(joined.c_str(), &status), 0);
  const fs::path journal = root() / ".quorvel-tidy.journal";
  put_file(journal, "quorvel-tidy journal 1\nday cpu/green/" + joined.filename().string() + " " +
                        std::to_string(status.st_ino) + "\nsource cpu/green/" +
                        a.filename().string() + "\n");
  auto starved = start({}, [] { limit_descriptors(5); });
  const Ran ran = finish(*starved);
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find(journal.string() + ": Too many open files"), std::string::npos) << ran.err;
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(run_tidy(root(), {}).status, 0);
  EXPECT_EQ(names(folder()), std::vector<std::string>{joined.filename().string()});
  EXPECT_EQ(tree_entries(root()).at("cpu/green/" + day).size(), 1u);

  ASSERT_EQ(::mkfifo(journal.c_str(), 0644), 0);
  const Ran fifo = run_tidy(root(), {});
  EXPECT_EQ(fifo.status, 1);
  EXPECT_EQ(fifo.err, "quorvel-tidy: " + journal.string() +
                          ": not a regular file, where the tidy keeps its journal: nothing is "
                          "tidied until it is removed\n");
  EXPECT_TRUE(fs::is_fifo(journal));
}

// A journal whose sources are saves of another day or folder than its day
// file's was never a commit's: removed with a problem said, and none of
// them unlinked, today's included; each is joined in its own day instead.
TEST_F(TidyTree, AJournalNamingSavesOfAnotherDayUnlinksNone) {
  const std::string day = day_before_today(3);
  const fs::path joined = folder() / day_name(kCpu, kGreen, day);
  put_file(joined, tidy_entry(kCpu, kGreen, day, 1));
  const fs::path other = save(2, 100, {5});
  const fs::path today = save(0, 100, {7});
  const fs::path red = save(3, 100, {9}, kCpu, Severity::red);
  const TreeEntries before = tree_entries(root());
  struct stat status {};
  ASSERT_EQ(::stat(joined.c_str(), &status), 0);
  const fs::path journal = root() / ".quorvel-tidy.journal";
  for (const fs::path& source : {other, today, red}) {
    put_file(journal, "quorvel-tidy journal 1\nday cpu/green/" + joined.filename().string() + " " +
                          std::to_string(status.st_ino) + "\nsource " +
                          fs::relative(source, root()).string() + "\n");
    const Ran ran = run_tidy(root(), {});
    EXPECT_EQ(ran.status, 1) << source;
    EXPECT_EQ(ran.err, "quorvel-tidy: " + journal.string() +
                           ": names saves of another day or folder than its day file's: "
                           "removed, none unlinked\n");
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(fs::exists(today));
    EXPECT_EQ(tree_entries(root()), before) << source;
  }
}

// A stop during the grace wait that follows a fresh tree lock: SIGTERM,
// SIGINT and SIGHUP end the run at once with nothing changed, status 1,
// and say so;
// one that was ignored at exec stays ignored, and the run finishes.
TEST_F(TidyTree, AStopSignalEndsTheRunAtASafePointUnlessIgnored) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // Ignored under nohup, the usual case; each ignored run waits a second.
    for (const bool ignored : {false, signal == SIGHUP}) {
      fs::remove_all(root());
      save(1, 100, {50});
      LaunchOptions launch;
      launch.program = QUORVEL_TIDY;
      launch.args = {"--root", root().string(), "--grace-seconds", ignored ? "1" : "600"};
      launch.out = Stream::pipe();
      launch.err_to_out = true;
      if (ignored) launch.prepare = [signal] { std::signal(signal, SIG_IGN); };
      Child child(launch);
      // The lock file is made before the wait begins.
      for (int tries = 0; tries < 500 && !fs::exists(root() / ".quorvel-tidy.lock"); ++tries) {
        ::usleep(10 * 1000);
      }
      ASSERT_EQ(::kill(child.pid(), signal), 0);
      const std::string err = read_all(child.output());
      const int status = child.wait(std::chrono::seconds(20));
      EXPECT_EQ(err, ignored ? ""
                             : "quorvel-tidy: " + (root() / ".quorvel-tidy.lock").string() +
                                   ": stopped during the grace period\n");
      ASSERT_TRUE(WIFEXITED(status)) << signal << " " << status;
      EXPECT_EQ(WEXITSTATUS(status), ignored ? 0 : 1) << signal;
      EXPECT_EQ(names(folder()).size(), 1u);
      EXPECT_EQ(fs::exists(folder() / day_name(kCpu, kGreen, day_before_today(1))), ignored);
    }
  }
}

TEST_F(TidyTree, KeepsALiveProcessesTemporaryAndRefusesABadCommandLine) {
  const fs::path live = folder() / (".quorvel-tidy-" + std::to_string(::getppid()) + "-x");
  put_file(live, "x");
  EXPECT_EQ(run_tidy(root(), {}).status, 0);
  EXPECT_TRUE(fs::exists(live));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--keep-days", "-1"},
                                               {"--max-size", "4T"},
                                               {"--bogus"},
                                               {"-k"},
                                               {"stray"}}) {
    const Ran ran = run_tidy(root(), args);
    EXPECT_EQ(ran.status, 2) << args[0];
    EXPECT_NE(ran.err.find("usage: quorvel-tidy"), std::string::npos);
  }
  EXPECT_EQ(run_tidy(root(), {"--keep-days", "-1"})
                .err.rfind("quorvel-tidy: --keep-days: not a whole number of days: -1\nusage", 0),
            0u);
}

// A second tidy on a tree that one is tidying ends at once and changes
// nothing: its joins would be built from files that the first replaces.
TEST_F(TidyTree, ASecondTidyOnTheSameTreeEndsAtOnce) {
  save(1, 100, {50});
  fs::create_directories(root());
  // The first waits out the grace of a lock file it has just made.
  LaunchOptions launch;
  launch.program = QUORVEL_TIDY;
  launch.args = {"--root", root().string(), "--grace-seconds", "600"};
  launch.out = Stream::pipe();
  launch.err_to_out = true;
  Child first(launch);
  ASSERT_TRUE(eventually([&] { return fs::exists(root() / ".quorvel-tidy.lock"); }));
  const std::vector<std::string> files = names(folder());
  const Ran second = run_tidy(root(), {});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            "quorvel-tidy: " + root().string() + ": another quorvel-tidy is tidying this tree\n");
  EXPECT_EQ(names(folder()), files);
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(finish(first).status, 1);
  // The first's grace counts from its lock file, just made.
  EXPECT_EQ(run_tidy(root(), {"--grace-seconds", "0"}).status, 0);
}

// A day file renamed over while the tidy waits for the old one's lock:
// what the name now stands for is never written over with the old file's
// entries. The tidy is seen to hold the old file open through /proc.
TEST_F(TidyTree, ADayFileReplacedWhileItsLockIsAwaitedKeepsTheNewEntries) {
  if (!fs::exists("/proc/self/fd") || !emulator_command().empty()) {
    GTEST_SKIP() << "no /proc to see the tidy's own files";
  }
  const std::string day = day_before_today(1);
  const fs::path joined = folder() / day_name(kCpu, kGreen, day);
  put_file(joined, tidy_entry(kCpu, kGreen, day, 10));
  save(1, 100, {20});
  make_old_tree_lock(root());
  const int saving = held(joined, LOCK_EX);
  ASSERT_GE(saving, 0);
  auto tidy = start({});
  const fs::path fds = "/proc/" + std::to_string(tidy->pid()) + "/fd";
  const fs::path exe = "/proc/" + std::to_string(tidy->pid()) + "/exe";
  const bool opened = eventually([&] {
    std::error_code error;
    // Before the exec, the child still has the test's own descriptors.
    if (fs::read_symlink(exe, error) != fs::canonical(QUORVEL_TIDY)) return false;
    for (const auto& item : fs::directory_iterator(fds, error)) {
      if (fs::read_symlink(item.path(), error) == joined) return true;
    }
    return false;
  });
  put_file(dir_.path() / "newer",
           tidy_entry(kCpu, kGreen, day, 10) + tidy_entry(kCpu, kGreen, day, 30));
  fs::rename(dir_.path() / "newer", joined);
  ::close(saving);
  const Ran ran = finish(*tidy);
  ASSERT_TRUE(opened);
  EXPECT_EQ(ran.status, 1);
  // Too slow a test leaves the old file's lock to its patience instead.
  EXPECT_TRUE(ran.err.find(": replaced while it was being locked; left for the next run\n") !=
                  std::string::npos ||
              ran.err.find(": locked by another process\n") != std::string::npos)
      << ran.err;
  EXPECT_EQ(tree_entries(root()).at("cpu/green/" + day).count(tidy_entry(kCpu, kGreen, day, 30)),
            1u);
  EXPECT_EQ(run_tidy(root(), {}).status, 0);
  EXPECT_EQ(tree_entries(root()).at("cpu/green/" + day).size(), 3u);
}

// A reader holds the tree lock shared and then takes each file's: the
// tidy takes the tree lock before any file's, so the reader is never held
// up by a tidy waiting on it; the tidy joins once the reader is done, or
// ends when stopped while it waits.
TEST_F(TidyTree, AReaderHoldingTheTreeLockIsNeverWaitedOnWithFilesLocked) {
  for (const bool stop : {false, true}) {
    fs::remove_all(root());
    const fs::path kept = save(1, 100, {50});
    save(1, 200, {60});
    make_old_tree_lock(root());
    const int reader = held(root() / ".quorvel-tidy.lock", LOCK_SH);
    ASSERT_GE(reader, 0);
    auto tidy = start({});
    pause_ms(500);  // the tidy has reached the tree lock by now
    const int file = held(kept, LOCK_SH);
    EXPECT_GE(file, 0) << "the tidy holds a save's lock while it waits for the tree";
    if (file >= 0) ::close(file);
    if (stop) {
      ASSERT_EQ(::kill(tidy->pid(), SIGTERM), 0);
    }
    ::close(reader);
    const Ran ran = finish(*tidy);
    EXPECT_EQ(ran.status, stop ? 1 : 0) << ran.err;
    EXPECT_EQ(ran.err, stop ? "quorvel-tidy: " + (root() / ".quorvel-tidy.lock").string() +
                                  ": stopped while waiting for its lock\n"
                            : "");
    EXPECT_EQ(fs::exists(kept), stop);
  }
}

// More saves in a day than the tidy may hold open: the day is joined over
// several commits, every entry once.
TEST_F(TidyTree, JoinsADayOfMoreSavesThanOpenFiles) {
  for (int second = 0; second < 1100; ++second) save(1, second * 60, {86399 - second});
  const TreeEntries before = tree_entries(root());
  auto tidy = start({}, [] { limit_descriptors(64); });
  const Ran ran = finish(*tidy);
  EXPECT_EQ(ran.status, 0) << ran.err.substr(0, 400);
  EXPECT_EQ(names(folder()), std::vector<std::string>{day_name(kCpu, kGreen, day_before_today(1))});
  EXPECT_EQ(tree_entries(root()), before);
  // So few that the day file's descriptor leaves none for a save: the
  // day still moves on, one save a commit.
  for (int second = 0; second < 30; ++second) save(2, second * 60, {86399 - second});
  const TreeEntries fewer = tree_entries(root());
  auto starved = start({}, [] { limit_descriptors(11); });
  const Ran short_ran = finish(*starved);
  EXPECT_EQ(short_ran.status, 0) << short_ran.err.substr(0, 400);
  EXPECT_EQ(names(folder()),
            (std::vector<std::string>{day_name(kCpu, kGreen, day_before_today(2)),
                                      day_name(kCpu, kGreen, day_before_today(1))}));
  EXPECT_EQ(tree_entries(root()), fewer);
}

// A file too large for one commit's memory is left with a problem; the
// rest of its day, the other days and the retention go on.
TEST_F(TidyTree, LeavesAFileTooLargeToJoinAndGoesOn) {
  const fs::path huge = folder() / save_name(kCpu, kGreen, day_before_today(1), 300);
  put_file(huge, "");
  fs::resize_file(huge, std::uintmax_t{100} << 20);  // sparse: no room taken
  const fs::path small = save(1, 100, {50});
  save(2, 100, {50});
  save(9, 100, {50});
  const Ran ran = run_tidy(root(), {"--keep-days", "5"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "quorvel-tidy: " + huge.string() + ": too large to join\n");
  EXPECT_EQ(names(folder()), (std::vector<std::string>{day_name(kCpu, kGreen, day_before_today(2)),
                                                       day_name(kCpu, kGreen, day_before_today(1)),
                                                       huge.filename().string()}));
}

// No commit makes a day file past 64 MiB, which the next run could not
// join: of two 40 MiB saves, the second stays beside the day file as a
// save, quietly, run after run.
TEST_F(TidyTree, NoCommitMakesADayFilePastTheBound) {
  const std::string day = day_before_today(1);
  const std::string entry = tidy_entry(kCpu, kGreen, day, 50);
  std::string text;
  while (text.size() < (std::size_t{40} << 20)) text += entry;
  put_file(folder() / save_name(kCpu, kGreen, day, 100), text);
  const fs::path second = folder() / save_name(kCpu, kGreen, day, 200);
  put_file(second, text);
  const fs::path joined = folder() / day_name(kCpu, kGreen, day);
  for (int run = 0; run < 2; ++run) {
    const Ran ran = run_tidy(root(), {});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(names(folder()),
              (std::vector<std::string>{joined.filename().string(), second.filename().string()}));
    EXPECT_EQ(fs::file_size(joined), text.size());
  }
}

// Memory that runs out while one day is joined leaves that day, with a
// problem said; the other days and the retention go on. A day of 60 MiB
// is read whole within the limit, and its merge is not.
TEST_F(TidyTree, MemoryThatRunsOutLeavesOneDayAndTheRunGoesOn) {
  if (QUORVEL_SANITIZED || !emulator_command().empty()) {
    GTEST_SKIP() << "an address-space limit needs the plain allocator, natively";
  }
  const std::string big_day = day_before_today(1);
  const fs::path big = folder() / save_name(kCpu, kGreen, big_day, 100);
  {
    const std::string entry = tidy_entry(kCpu, kGreen, big_day, 50);
    std::string text;
    for (std::size_t at = 0; at < (std::size_t{60} << 20) / entry.size(); ++at) text += entry;
    put_file(big, text);
  }
  save(2, 100, {50});
  save(9, 100, {50});
  auto tidy = start({"--keep-days", "5"}, [] {
    constexpr rlim_t kMost = rlim_t{150} << 20;
    const rlimit most{kMost, kMost};
    (void)::setrlimit(RLIMIT_AS, &most);
  });
  const Ran ran = finish(*tidy);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "quorvel-tidy: " + (folder() / day_name(kCpu, kGreen, big_day)).string() +
                         ": out of memory\n");
  EXPECT_EQ(names(folder()), (std::vector<std::string>{day_name(kCpu, kGreen, day_before_today(2)),
                                                       big.filename().string()}));
}

// The grace for readers counts from the lock file's modification time,
// which the tidy that made it set: a run after one killed in its grace
// still waits out the rest; a time ahead of the clock waits the grace at
// most.
TEST_F(TidyTree, TheGraceCountsFromTheLockFilesTime) {
  struct Case {
    std::chrono::hours age;
    const char* grace;
    bool waits;
  };
  for (const Case c :
       {Case{std::chrono::hours(0), "600", true}, Case{std::chrono::hours(48), "600", false},
        Case{std::chrono::hours(-24), "1", false}}) {
    fs::remove_all(root());
    const fs::path kept = save(1, 100, {50});
    put_file(root() / ".quorvel-tidy.lock", "");
    fs::last_write_time(root() / ".quorvel-tidy.lock", fs::file_time_type::clock::now() - c.age);
    auto tidy = start({"--grace-seconds", c.grace});
    if (c.waits) {
      pause_ms(500);  // a tidy that skipped the grace has joined by now
      ASSERT_EQ(::kill(tidy->pid(), SIGTERM), 0);
    }
    const Ran ran = finish(*tidy);
    EXPECT_EQ(ran.status, c.waits ? 1 : 0) << c.age.count() << " " << ran.err;
    EXPECT_EQ(fs::exists(kept), c.waits) << c.age.count();
  }
}

// What stands at the tidy's own names but is not its own: a folder at a
// dead tidy's temporary name is passed over; one at the journal's name
// stops every change, and says so.
TEST_F(TidyTree, PassesOverAFolderAtATemporaryNameAndNamesOneAtTheJournals) {
  save(1, 100, {50});
  fs::create_directories(folder() / ".quorvel-tidy-999999999-x");
  fs::create_directories(root() / ".quorvel-tidy.journal");
  const Ran ran = run_tidy(root(), {});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "quorvel-tidy: " + (root() / ".quorvel-tidy.journal").string() +
                         ": a folder, where the tidy keeps its journal: nothing is tidied until "
                         "it is removed\n");
  fs::remove(root() / ".quorvel-tidy.journal");
  const Ran again = run_tidy(root(), {});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(fs::is_directory(folder() / ".quorvel-tidy-999999999-x"));
  EXPECT_TRUE(fs::exists(folder() / day_name(kCpu, kGreen, day_before_today(1))));
}

}  // namespace
}  // namespace quorvel::testing
