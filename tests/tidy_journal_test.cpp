// The reader's side of the day-joining tidy: day names, the journal's
// text, and the listing that skips a journal's sources while its day file
// stands.
#include "history/tidy_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "history/report_name.h"
#include "history/report_tree.h"
#include "history/tree_lock.h"
#include "support/temp_dir.h"
#include "support/tidy_commit.h"

namespace quorvel::history {
namespace {

namespace fs = std::filesystem;

TEST(TidyJournal, OnlyAWholeJournalInFormMeansAnything) {
  const std::string head = "quorvel-tidy journal 1\nday cpu/green/cpu_green_2026-12-15.txt 42\n";
  const std::string one = "source cpu/green/cpu_green_2026-12-15_08:00:00.txt\n";
  const std::string two = "source cpu/green/cpu_green_2026-12-15_09:00:00.txt\n";
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"well-formed", head + two + one, true},
      {"truncated in a line", head + one + two.substr(0, 20), false},
      {"without its last newline", head + one + two.substr(0, two.size() - 1), false},
      {"no source", head, false},
      {"empty", "", false},
      {"another version", "quorvel-tidy journal 2\n" + head.substr(23) + one, false},
      {"inode not a number",
       "quorvel-tidy journal 1\nday cpu/green/cpu_green_2026-12-15.txt x\n" + one, false},
      {"inode signed", "quorvel-tidy journal 1\nday cpu/green/cpu_green_2026-12-15.txt -4\n" + one,
       false},
      {"inode missing", "quorvel-tidy journal 1\nday cpu/green/cpu_green_2026-12-15.txt\n" + one,
       false},
      {"inode too large",
       "quorvel-tidy journal 1\nday cpu/green/cpu_green_2026-12-15.txt 99999999999999999999\n" +
           one,
       false},
      {"source with ..", head + "source cpu/green/../../etc/passwd\n", false},
      {"source up a folder", head + "source cpu/../cpu_green_2026-12-15_08:00:00.txt\n", false},
      {"absolute source", head + "source /cpu/green/cpu_green_2026-12-15_08:00:00.txt\n", false},
      {"source of another folder", head + "source cpu/red/cpu_red_2026-12-15_08:00:00.txt\n",
       false},
      {"absolute day", "quorvel-tidy journal 1\nday /cpu/green/cpu_green_2026-12-15.txt 42\n" + one,
       false},
      {"the day its own source", head + "source cpu/green/cpu_green_2026-12-15.txt\n", false},
      {"a source twice", head + one + two + one, false},
      {"a line of another kind", head + one + "sauce x/y/z\n", false},
      // A tidy joins only saves of the day file's own day: a journal that
      // names another day's save (today's, say) was not written by one.
      {"a save of another day", head + one + "source cpu/green/cpu_green_2026-12-18_08:00:00.txt\n",
       false},
      {"a source not a save", head + "source cpu/green/notes.txt\n", false},
      {"a day that is a save",
       "quorvel-tidy journal 1\nday cpu/green/cpu_green_2026-12-15_23:00:00.txt 42\n" + one, false},
  };
  for (const Case& c : cases) {
    const std::optional<TidyJournal> journal = parse_tidy_journal(c.text);
    EXPECT_EQ(journal.has_value(), c.valid) << c.name;
    if (journal) {
      EXPECT_EQ(journal->day, "cpu/green/cpu_green_2026-12-15.txt");
      EXPECT_EQ(journal->inode, 42u);
      EXPECT_EQ(journal->sources,
                (std::vector<std::string>{"cpu/green/cpu_green_2026-12-15_08:00:00.txt",
                                          "cpu/green/cpu_green_2026-12-15_09:00:00.txt"}));
    }
  }
}

TEST(TidyJournal, DayNamesAreReportNamesOfTheirOwn) {
  struct Case {
    const char* name;
    bool report;
    bool joined_day;
    CivilSeconds day;
  };
  const std::vector<Case> cases = {
      {"cpu_green_2026-12-15.txt", true, true, 1797292800},
      {"cpu_green_2026-12-15_23:59:59.txt", true, false, 1797292800},
      {"disk_red_0001-01-01.txt", true, true, -62135596800},
      {"memory_yellow_2024-02-29.txt", true, true, 1709164800},
      {"memory_yellow_2025-02-29.txt", false, false, 0},
      {"cpu_green_2026-12-1.txt", false, false, 0},
      {"cpu_green_2026-12-15_.txt", false, false, 0},
      {"cpu_green_2026-12-15.txt.tmp", false, false, 0},
      {"cpu_blue_2026-12-15.txt", false, false, 0},
  };
  for (const Case& c : cases) {
    const std::optional<ReportName> name = parse_report_name(c.name);
    ASSERT_EQ(name.has_value(), c.report) << c.name;
    if (!name) continue;
    EXPECT_EQ(name->joined_day, c.joined_day) << c.name;
    EXPECT_EQ(name->day, c.day) << c.name;
  }
  // A day name of impossible date is told, as a save's is.
  EXPECT_TRUE(shaped_like_report("cpu_green_2026-13-45.txt"));
}

// A tree of cpu/green files of one entry each, and what its listing finds.
class Listing : public ::testing::Test {
 protected:
  const std::string a = "cpu/green/cpu_green_2026-12-15_08:00:00.txt";
  const std::string b = "cpu/green/cpu_green_2026-12-15_09:00:00.txt";
  const std::string day = "cpu/green/cpu_green_2026-12-15.txt";

  fs::path root() const { return scratch_.path(); }
  void put(const std::string& relative) const {
    fs::create_directories((root() / relative).parent_path());
    std::ofstream(root() / relative)
        << "2026-12-15 08:00:00 - " << entry_text(Component::cpu, Severity::green);
  }
  std::vector<std::string> listed() const {
    std::vector<std::string> names;
    list_reports(root().string(), {Component::cpu}, {Severity::green},
                 [&](const ReportFile& file) { names.push_back(file.relative); });
    return names;
  }

 private:
  testing::TempDir scratch_;
};

// Played step by step, a commit never lets the listing see an entry twice:
// once the day file is in place, its sources are skipped while they last.
TEST_F(Listing, TheSourcesOfAJournalWhoseDayFileStandsAreSkipped) {
  put(a);
  put(b);
  testing::TidyCommit commit(root(), Component::cpu, Severity::green, "2026-12-15");
  const std::vector<std::vector<std::string>> expected = {
      {a, b},  // the temporary written: a dotfile, not a report
      {a, b},  // the journal: its day file is not there yet
      {day},   // renamed into place: the sources are in it
      {day},   // one source unlinked
      {day},   // both
      {day}};  // the journal removed
  for (const auto& names : expected) {
    commit.step();
    EXPECT_EQ(listed(), names);
  }
  EXPECT_TRUE(commit.done());
}

// A journal that means nothing (its day file of another inode, or out of
// form) skips nothing.
TEST_F(Listing, AJournalThatMeansNothingSkipsNothing) {
  put(a);
  put(day);
  struct stat status {};
  ASSERT_EQ(::stat((root() / day).c_str(), &status), 0);
  const std::string good = "quorvel-tidy journal 1\nday " + day + " " +
                           std::to_string(status.st_ino) + "\nsource " + a + "\n";
  const std::string other = "quorvel-tidy journal 1\nday " + day + " " +
                            std::to_string(status.st_ino + 1) + "\nsource " + a + "\n";
  for (const std::string& text : {good, other, good.substr(0, good.size() - 1)}) {
    std::ofstream(root() / std::string(kTidyJournalName), std::ios::trunc) << text;
    const std::vector<std::string> expected =
        text == good ? std::vector<std::string>{day} : std::vector<std::string>{day, a};
    EXPECT_EQ(listed(), expected);
  }
}

// The tree lock is taken only from a regular file at its name: a link, a
// FIFO or nothing there means no tidy, and the run goes on without it.
TEST_F(Listing, TheTreeLockIsARegularFileOrNone) {
  const fs::path lock = root() / std::string(kTreeLockName);
  const fs::path elsewhere = root() / "elsewhere";
  std::ofstream(elsewhere).close();
  for (const char* kind : {"none", "link", "fifo", "file"}) {
    fs::remove(lock);
    if (std::string(kind) == "link") fs::create_symlink(elsewhere, lock);
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
    }
    if (std::string(kind) == "file") std::ofstream(lock).close();
    TreeLock held;
    EXPECT_FALSE(held.take(root().string())) << kind;
    // What the tidy would try: refused only where the reader holds a lock.
    const fs::path tried = std::string(kind) == "link" ? elsewhere : lock;
    const int tidy = ::open(tried.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (tidy < 0) continue;
    EXPECT_EQ(::flock(tidy, LOCK_EX | LOCK_NB) != 0, std::string(kind) == "file") << kind;
    ::close(tidy);
  }
}

}  // namespace
}  // namespace quorvel::history
