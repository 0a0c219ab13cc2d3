// The report writer against a temporary home directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "alertlog/alertlog.h"
#include "core/components.h"
#include "core/entry_time.h"
#include "core/paths.h"
#include "core/report_names.h"
#include "support/entry_line.h"
#include "support/file_text.h"
#include "support/sleep_wait.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::entry_line;
using testing::file_text;
using testing::TempDir;

const std::string kStamp = "2026-12-15_09:30:05";

// Entry times are local times; the tests pin the zone to UTC.
class ReportWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::setenv("TZ", "UTC0", 1), 0);
    ::tzset();
  }

  // 2026-12-15 09:30:<second> UTC
  static std::time_t at(int second) { return 1797327000 + second; }
};

TEST_F(ReportWriter, OneFilePerNonEmptySeverityUnderItsOwnComponent) {
  TempDir home;
  const std::string root = report_root(home.path().string());
  AlertStore alerts;
  alerts.append(Severity::red, Component::cpu, at(1));
  alerts.append(Severity::green, Component::cpu, at(3));
  alerts.append(Severity::red, Component::cpu, at(5));
  alerts.append(Severity::red, Component::memory, at(2));

  EXPECT_TRUE(write_reports(alerts, Component::cpu, root, kStamp, testing::sleep_wait).empty());

  const fs::path logs = home.path() / "Desktop/Quorvel/logs";
  EXPECT_EQ(file_text(logs / "cpu/red/cpu_red_2026-12-15_09:30:05.txt"),
            "2026-12-15 09:30:01 - cpu usage exceeds 90%"
            "2026-12-15 09:30:05 - cpu usage exceeds 90%");
  EXPECT_EQ(file_text(logs / "cpu/green/cpu_green_2026-12-15_09:30:05.txt"),
            "2026-12-15 09:30:03 - CPU USAGE NORMAL");
  EXPECT_FALSE(fs::exists(logs / "cpu/yellow"));
  EXPECT_FALSE(fs::exists(logs / "memory"));
  // Only the written component's entries leave the store.
  EXPECT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts.count(Component::memory), 1u);
}

TEST_F(ReportWriter, EmptyStoreCreatesNothing) {
  TempDir home;
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  AlertStore alerts;
  alerts.append(Severity::red, Component::disk, at(0));
  EXPECT_TRUE(filealerts(alerts, Component::cpu, testing::sleep_wait).empty());
  EXPECT_FALSE(fs::exists(home.path() / "Desktop"));
}

TEST_F(ReportWriter, SecondSaveInTheSameSecondAppends) {
  TempDir home;
  const std::string root = report_root(home.path().string());
  AlertStore alerts;
  alerts.append(Severity::yellow, Component::disk, at(4));
  ASSERT_TRUE(write_reports(alerts, Component::disk, root, kStamp, testing::sleep_wait).empty());
  alerts.append(Severity::yellow, Component::disk, at(5));
  ASSERT_TRUE(write_reports(alerts, Component::disk, root, kStamp, testing::sleep_wait).empty());
  EXPECT_EQ(file_text(home.path() / "Desktop/Quorvel/logs/disk/yellow" /
                      "disk_yellow_2026-12-15_09:30:05.txt"),
            "2026-12-15 09:30:04 - Disk usage alert: YELLOW"
            "2026-12-15 09:30:05 - Disk usage alert: YELLOW");
}

TEST_F(ReportWriter, FailureKeepsEntriesForTheNextSave) {
  TempDir scratch;
  // A plain file where the desktop folder should be: nothing can go below it.
  const fs::path blocked = scratch.path() / "blocked";
  std::ofstream(blocked) << "not a folder";
  AlertStore alerts;
  alerts.append(Severity::green, Component::network, at(0));

  const std::vector<std::string> failures = write_reports(
      alerts, Component::network, report_root(blocked.string()), kStamp, testing::sleep_wait);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], blocked.string() + "/Desktop/Quorvel/logs/network/green: Not a directory");
  EXPECT_EQ(alerts.size(), 1u);

  const std::string root = report_root(scratch.path().string());
  EXPECT_TRUE(write_reports(alerts, Component::network, root, kStamp, testing::sleep_wait).empty());
  EXPECT_EQ(alerts.size(), 0u);
  EXPECT_EQ(file_text(scratch.path() / "Desktop/Quorvel/logs/network/green" /
                      "network_green_2026-12-15_09:30:05.txt"),
            "2026-12-15 09:30:00 - Network usage normal");
}

// Someone who can write in the tree plants something at a report's name.
// Only a regular file there is written; anything else is refused, its
// entries kept, and what it points to left alone.
TEST_F(ReportWriter, OnlyARegularFileAtTheNameIsWritten) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& file, const fs::path& outside)> plant;
    const char* reason;
  };
  const Case cases[] = {
      {"a link to a file elsewhere",
       [](const fs::path& file, const fs::path& outside) {
         std::ofstream(outside) << "theirs";
         fs::create_symlink(outside, file);
       },
       "not a regular file"},
      {"a dangling link",
       [](const fs::path& file, const fs::path& outside) { fs::create_symlink(outside, file); },
       "not a regular file"},
      {"a link to /dev/full",
       [](const fs::path& file, const fs::path&) { fs::create_symlink("/dev/full", file); },
       "not a regular file"},
      {"a FIFO that nobody reads",
       [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "not a regular file"},
      {"a folder", [](const fs::path& file, const fs::path&) { fs::create_directory(file); },
       "Is a directory"},
      {"a second name of a file elsewhere (a hard link)",
       [](const fs::path& file, const fs::path& outside) {
         std::ofstream(outside) << "theirs";
         fs::create_hard_link(outside, file);
       },
       "has other names (hard links); not written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const fs::path folder = home.path() / "Desktop/Quorvel/logs/cpu/red";
    fs::create_directories(folder);
    const fs::path file = folder / "cpu_red_2026-12-15_09:30:05.txt";
    const fs::path outside = home.path() / "outside.txt";
    c.plant(file, outside);
    const bool outside_existed = fs::exists(outside);
    AlertStore alerts;
    alerts.append(Severity::red, Component::cpu, at(0));
    const std::vector<std::string> failures = write_reports(
        alerts, Component::cpu, report_root(home.path().string()), kStamp, testing::sleep_wait);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], file.string() + ": " + c.reason);
    EXPECT_EQ(alerts.size(), 1u);
    // The file elsewhere is untouched; a dangling link's target is not made.
    EXPECT_EQ(fs::exists(outside), outside_existed);
    if (outside_existed) {
      EXPECT_EQ(file_text(outside), "theirs");
    }
  }
}

// Another process holds the file's lock: the save gives up after its wait
// with a record, keeps the entries, and a stop ends the wait at once.
TEST_F(ReportWriter, ALockHeldElsewhereIsWaitedForThenGivenUp) {
  TempDir home;
  const fs::path folder = home.path() / "Desktop/Quorvel/logs/disk/red";
  fs::create_directories(folder);
  const fs::path file = folder / "disk_red_2026-12-15_09:30:05.txt";
  const int other = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  AlertStore alerts;
  alerts.append(Severity::red, Component::disk, at(0));
  const std::string root = report_root(home.path().string());

  std::chrono::milliseconds waited{0};
  const auto counting = [&](std::chrono::milliseconds step) {
    waited += step;
    return true;
  };
  std::vector<std::string> failures =
      write_reports(alerts, Component::disk, root, kStamp, counting);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0],
            file.string() + ": locked by another process; the entries are kept for the next save");
  EXPECT_GE(waited, kLockPatience);
  EXPECT_LE(waited, kLockPatience + std::chrono::milliseconds(100));
  EXPECT_EQ(alerts.size(), 1u);

  int waits = 0;
  const auto stopped = [&](std::chrono::milliseconds) { return ++waits, false; };
  failures = write_reports(alerts, Component::disk, root, kStamp, stopped);
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(waits, 1);

  ::close(other);
  EXPECT_TRUE(write_reports(alerts, Component::disk, root, kStamp, counting).empty());
  EXPECT_EQ(file_text(file), "2026-12-15 09:30:00 - Disk usage alert: RED");
}

TEST_F(ReportWriter, FilealertsWritesBelowHomeWithTheFileTime) {
  TempDir home;
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  AlertStore alerts;
  alerts.append(Severity::red, Component::memory, at(0));
  EXPECT_TRUE(filealerts(alerts, Component::memory, testing::sleep_wait).empty());
  EXPECT_EQ(alerts.size(), 0u);
  const fs::path folder = home.path() / "Desktop/Quorvel/logs/memory/red";
  ASSERT_TRUE(fs::is_directory(folder));
  const fs::directory_entry file = *fs::directory_iterator(folder);
  const std::regex name(R"(memory_red_\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d\.txt)");
  EXPECT_TRUE(std::regex_match(file.path().filename().string(), name)) << file.path();
  EXPECT_EQ(file_text(file.path()), "2026-12-15 09:30:00 - Memory usage alert: RED");
}

// A save larger than one write piece, with other components' entries mixed
// in, comes out whole and in order.
TEST_F(ReportWriter, LargeSaveIsWrittenWholeInPieces) {
  TempDir home;
  AlertStore alerts;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    alerts.append(Severity::green, Component::disk, at(i / 3));
    alerts.append(Severity::green, Component::cpu, at(i));
    expected += entry_line(StoredEntry(at(i / 3), Component::disk), Severity::green);
  }
  ASSERT_TRUE(write_reports(alerts, Component::disk, report_root(home.path().string()), kStamp,
                            testing::sleep_wait)
                  .empty());
  EXPECT_EQ(
      file_text(home.path() / "Desktop/Quorvel/logs/disk/green/disk_green_2026-12-15_09:30:05.txt"),
      expected);
  EXPECT_EQ(alerts.size(), 5000u);
  EXPECT_EQ(alerts.count(Component::disk), 0u);
}

// Two instances save to the same name in the same second. One holds the
// file's lock while it appends; the other waits for it, then fails
// part-way, and its cut-back must keep the first one's entries.
TEST_F(ReportWriter, FailedSaveBesideASuccessfulOneKeepsTheOthersEntries) {
  TempDir home;
  const fs::path folder = home.path() / "Desktop/Quorvel/logs/memory/yellow";
  fs::create_directories(folder);
  const fs::path file = folder / "memory_yellow_2026-12-15_09:30:05.txt";
  const std::string others = "2026-12-15 09:30:01 - Memory usage alert: YELLOW";
  const int other = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  // The failing save says when it first finds the lock taken.
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  const pid_t failing = ::fork();
  ASSERT_GE(failing, 0);
  if (failing == 0) {
    ::close(other);  // the lock belongs to the other instance's descriptor alone
    // Room for the other's entry and part of one of its own, then EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlim_t room = others.size() + 20;
    const rlimit limit{room, room};
    AlertStore alerts;
    alerts.append(Severity::yellow, Component::memory, at(2));
    alerts.append(Severity::yellow, Component::memory, at(3));
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
    const auto waiting = [&](std::chrono::milliseconds step) {
      (void)!::write(told[1], "w", 1);
      return testing::sleep_wait(step);
    };
    const std::vector<std::string> failures = write_reports(
        alerts, Component::memory, report_root(home.path().string()), kStamp, waiting);
    std::_Exit(failures.size() == 1 && alerts.size() == 2 ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(told[0], &byte, 1), 1);
  ASSERT_EQ(::write(other, others.data(), others.size()), static_cast<ssize_t>(others.size()));
  ::close(other);  // the other's save is done, and says so

  int status = 0;
  ASSERT_EQ(::waitpid(failing, &status, 0), failing);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(file_text(file), others);
  ::close(told[0]);
  ::close(told[1]);
}

// Keeps the calling process to one of two processors that it may use, and
// gives the parent's own set back at the end; does nothing where that is
// not possible.
class CpuPair {
 public:
  CpuPair() {
#ifdef __linux__
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE && found_ < 2; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) cpus_[found_++] = cpu;
    }
#endif
  }
  ~CpuPair() {
#ifdef __linux__
    if (found_ == 2) (void)::sched_setaffinity(0, sizeof before_, &before_);
#endif
  }
  CpuPair(const CpuPair&) = delete;
  CpuPair& operator=(const CpuPair&) = delete;

  void keep_to(int which) const {
#ifdef __linux__
    if (found_ < 2) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus_[which], &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
#else
    (void)which;
#endif
  }

 private:
#ifdef __linux__
  cpu_set_t before_{};
  int cpus_[2] = {0, 0};
  int found_ = 0;
#endif
};

// Two instances save to the same name at once, one of them not waiting for
// a lock (as after SIGTERM). The other one here opens the name as soon as
// it appears and takes the lock as soon as it can, then appends. A save
// that made the file and then lost the race for its lock once removed the
// name under the winner, whose entries vanished though it had written
// them. Whatever the order, both instances' entries that were written must
// be at the name, and the hurried one must have been told the truth.
TEST_F(ReportWriter, ASaveNeverRemovesTheNameUnderAnotherInstance) {
  TempDir home;
  const std::string root = report_root(home.path().string());
  const fs::path folder = home.path() / "Desktop/Quorvel/logs/cpu/red";
  fs::create_directories(folder);
  constexpr int kRounds = 1000;
  const auto stamp = [](int round) {
    char text[32];
    std::snprintf(text, sizeof text, "2026-12-15_09:%02d:%02d", 10 + round / 60, round % 60);
    return std::string(text);
  };
  // The race is only run for real when the two run side by side: each is
  // kept to a processor of its own where there are two.
  const CpuPair cpus;
  int go[2];
  int done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t hurried = ::fork();
  ASSERT_GE(hurried, 0);
  if (hurried == 0) {
    ::close(go[1]);  // so that the test's close of it ends the loop
    cpus.keep_to(0);
    const auto no_waiting = [](std::chrono::milliseconds) { return false; };
    char byte = 0;
    for (int round = 0; round < kRounds && ::read(go[0], &byte, 1) == 1; ++round) {
      AlertStore alerts;
      alerts.append(Severity::red, Component::cpu, at(1));
      const bool saved =
          write_reports(alerts, Component::cpu, root, stamp(round), no_waiting).empty();
      const char told = saved ? '1' : '0';
      if (::write(done[1], &told, 1) != 1) std::_Exit(1);
    }
    std::_Exit(0);
  }
  // However the test ends, the hurried instance finds its go pipe closed,
  // stops, and is waited for.
  struct Ending {
    int go;
    int done;
    pid_t hurried;
    int status = -1;
    ~Ending() {
      ::close(done);
      if (go >= 0) ::close(go);
      if (status == -1) (void)::waitpid(hurried, &status, 0);
    }
  } ending{go[1], done[0], hurried};
  ::close(go[0]);
  ::close(done[1]);
  cpus.keep_to(1);
  const std::string hurried_entry = entry_line(StoredEntry(at(1), Component::cpu), Severity::red);
  const std::string other_entry = entry_line(StoredEntry(at(2), Component::cpu), Severity::red);
  int lost_races = 0;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path file = folder / report_name(Component::cpu, Severity::red, stamp(round));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
      fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    }
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ASSERT_EQ(::write(fd, other_entry.data(), other_entry.size()),
              static_cast<ssize_t>(other_entry.size()));
    char told = 0;
    ASSERT_EQ(::read(done[0], &told, 1), 1);
    ::close(fd);
    if (told == '0') ++lost_races;
    const std::string text = fs::exists(file) ? file_text(file) : "";
    EXPECT_NE(text.find(other_entry), std::string::npos) << "round " << round << ": " << text;
    EXPECT_EQ(text.find(hurried_entry) != std::string::npos, told == '1')
        << "round " << round << ": " << text;
    if (HasFailure()) break;  // one round tells it
  }
  ::close(ending.go);
  ending.go = -1;
  ASSERT_EQ(::waitpid(hurried, &ending.status, 0), hurried);
  EXPECT_TRUE(WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0) << ending.status;
  // No save left anything but reports behind (no temporary names).
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("cpu_red_")) << entry.path();
  }
  RecordProperty("lost_races", lost_races);
}

// Entry and file times past January 2038, where a 32-bit time_t ends: a
// 32-bit build must use the 64-bit time calls to write these.
TEST_F(ReportWriter, TimesAfter2038AreWrittenRight) {
  struct Case {
    std::time_t when;
    const char* entry;
    const char* file;
  };
  const Case cases[] = {
      {2147483647, "2038-01-19 03:14:07", "2038-01-19_03:14:07"},  // the last 32-bit second
      {2147483648, "2038-01-19 03:14:08", "2038-01-19_03:14:08"},
      {4102444800, "2100-01-01 00:00:00", "2100-01-01_00:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry_time(c.when), c.entry);
    EXPECT_EQ(file_time(c.when), c.file);
    EXPECT_EQ(entry_line(StoredEntry(c.when, Component::cpu), Severity::red),
              std::string(c.entry) + " - cpu usage exceeds 90%");
  }
}

// A full store makes room by dropping the oldest green entry; without
// green, the oldest yellow; only without either, the oldest red. Each
// entry's time is its place in `appended`, so the kept ones show order.
struct FullStoreCase {
  std::size_t most;
  const char* appended;  // one letter per entry: r, y or g
  const char* red;       // the times kept, in order
  const char* yellow;
  const char* green;
  std::uint64_t dropped_red, dropped_yellow, dropped_green;
};

class FullStore : public ::testing::TestWithParam<FullStoreCase> {};

std::string kept_times(const AlertStore& alerts, Severity severity) {
  std::string times;
  for (const StoredEntry& entry : alerts.list(severity)) {
    if (!times.empty()) times += ' ';
    times += std::to_string(entry.rated_at());
  }
  return times;
}

TEST_P(FullStore, DropsGreenThenYellowThenRedOldestFirst) {
  const FullStoreCase& c = GetParam();
  AlertStore alerts(c.most);
  std::time_t when = 0;
  for (const char* letter = c.appended; *letter != '\0'; ++letter, ++when) {
    const Severity severity = *letter == 'r'   ? Severity::red
                              : *letter == 'y' ? Severity::yellow
                                               : Severity::green;
    ASSERT_TRUE(alerts.append(severity, kComponents[static_cast<std::size_t>(when % 4)], when));
  }
  EXPECT_EQ(kept_times(alerts, Severity::red), c.red);
  EXPECT_EQ(kept_times(alerts, Severity::yellow), c.yellow);
  EXPECT_EQ(kept_times(alerts, Severity::green), c.green);
  EXPECT_EQ(alerts.dropped(Severity::red), c.dropped_red);
  EXPECT_EQ(alerts.dropped(Severity::yellow), c.dropped_yellow);
  EXPECT_EQ(alerts.dropped(Severity::green), c.dropped_green);
  EXPECT_EQ(alerts.size() + alerts.dropped(), std::string(c.appended).size());
  EXPECT_LE(alerts.size(), c.most);
  EXPECT_EQ(alerts.lost(), 0u);
}

INSTANTIATE_TEST_SUITE_P(AlertStore, FullStore,
                         ::testing::Values(FullStoreCase{3, "ryg", "0", "1", "2", 0, 0, 0},
                                           FullStoreCase{3, "gggy", "", "3", "1 2", 0, 0, 1},
                                           FullStoreCase{3, "ryyy", "0", "2 3", "", 0, 1, 0},
                                           FullStoreCase{2, "ygr", "2", "0", "", 0, 0, 1},
                                           FullStoreCase{2, "rrrr", "2 3", "", "", 2, 0, 0},
                                           FullStoreCase{3, "gyrrr", "2 3 4", "", "", 0, 1, 1},
                                           FullStoreCase{4, "rgygrg", "0 4", "2", "5", 0, 0, 2},
                                           FullStoreCase{1, "gyr", "2", "", "", 0, 1, 1}));

// A save makes room again: the cap counts what is held, not what was ever
// appended.
TEST_F(ReportWriter, ASaveMakesRoomInAFullStore) {
  TempDir home;
  const std::string root = report_root(home.path().string());
  AlertStore alerts(2);
  alerts.append(Severity::green, Component::cpu, at(1));
  alerts.append(Severity::green, Component::memory, at(2));
  ASSERT_TRUE(write_reports(alerts, Component::cpu, root, kStamp, testing::sleep_wait).empty());
  alerts.append(Severity::green, Component::cpu, at(3));
  EXPECT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts.dropped(), 0u);
}

// What a killed save leaves goes, and nothing else: a dead process's
// temporary (a lone one, or a second name of a report), an empty report
// with its lock free; a live process's temporary, a locked empty report,
// names of another form, a link and a folder all stay.
TEST_F(ReportWriter, LeftoversOfDeadSavesAreRemovedAndNothingElse) {
  TempDir home;
  const std::string root = report_root(home.path().string());
  const fs::path folder = fs::path(root) / "disk" / "red";
  fs::create_directories(folder);
  // A process that has ended: its id is free until the system reuses it.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string gone = ".quorvel-save-" + std::to_string(dead) + "-";
  const std::string alive = ".quorvel-save-" + std::to_string(::getpid()) + "-0";
  const fs::path report = folder / report_name(Component::disk, Severity::red, kStamp);
  std::ofstream(report) << "2026-12-15 09:30:05 - a whole entry";
  fs::create_hard_link(report, folder / (gone + "0"));
  std::ofstream(folder / (gone + "1")) << "half";
  std::ofstream(folder / alive) << "saving";
  const fs::path empty =
      folder / report_name(Component::disk, Severity::red, "2026-12-15_09:30:06");
  const fs::path locked =
      folder / report_name(Component::disk, Severity::red, "2026-12-15_09:30:07");
  std::ofstream(empty).close();
  std::ofstream(locked).close();
  const int holder = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  std::ofstream(folder / (gone + "1x")) << "another form";
  std::ofstream(folder / ("x" + gone + "2")) << "another form";
  const fs::path outside = home.path() / "outside";
  std::ofstream(outside) << "not ours";
  fs::create_symlink(outside, folder / (gone + "3"));
  fs::create_directory(folder / (gone + "4"));

  remove_leftovers(root);
  ::close(holder);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{gone + "1x",
                                    gone + "3",
                                    gone + "4",
                                    alive,
                                    locked.filename().string(),
                                    report.filename().string(),
                                    "x" + gone + "2"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(fs::hard_link_count(report), 1u);
  EXPECT_EQ(file_text(outside), "not ours");
}

TEST(StoredEntry, KeepsTimeAndComponentExactly) {
  for (std::time_t when :
       {std::time_t{0}, std::time_t{1797327005}, std::time_t{-86401}, std::time_t{253402300799}}) {
    for (Component component : kComponents) {
      const StoredEntry entry(when, component);
      EXPECT_EQ(entry.rated_at(), when);
      EXPECT_EQ(entry.component(), component);
    }
  }
  static_assert(sizeof(StoredEntry) == 8);
}

TEST_F(ReportWriter, EmptyHomeFallsBackToTheAccountDatabase) {
  ASSERT_EQ(::setenv("HOME", "", 1), 0);
  const std::optional<std::string> home = home_directory();
  ASSERT_TRUE(home);
  EXPECT_FALSE(home->empty());
  EXPECT_EQ(*home, ::getpwuid(::getuid())->pw_dir);
}

}  // namespace
}  // namespace quorvel
