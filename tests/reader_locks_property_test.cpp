// quorvel-report against report files that other processes keep locked,
// and against the temporary files that killed runs left beside its
// outputs. The promises: a run waits for locks within one budget for the
// whole run, whatever the tree holds, and counts every file it could
// read exactly; a run that writes beside a target first removes the
// temporary files of runs that are gone, and nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/components.h"
#include "core/entry_time.h"
#include "core/report_files.h"
#include "support/file_text.h"
#include "support/generators.h"
#include "support/launch.h"
#include "support/property.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::check_property;
using testing::file_text;
using testing::TreeFile;

// Time enough to start and end a run of a small tree, past its budget.
constexpr std::chrono::seconds kSlack{3};

using Pair = std::pair<Component, Severity>;

// The entries per pair that the exposition gives, and its count of
// unreadable files; status -1 when the run had to be killed.
struct Exposed {
  int status = -1;
  std::map<Pair, std::uint64_t> entries;
  std::uint64_t unreadable = 0;
  std::string err;
};

std::uint64_t sample(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return UINT64_MAX;
  return std::stoull(text.substr(at + series.size() + 2));
}

Exposed run_exposition(const fs::path& root, const fs::path& scratch,
                       const std::vector<std::string>& more, std::chrono::seconds limit) {
  testing::LaunchOptions launch;
  launch.program = QUORVEL_REPORT;
  launch.args = {"--root", root.string(), "--format", "openmetrics"};
  launch.args.insert(launch.args.end(), more.begin(), more.end());
  launch.out = testing::Stream::file((scratch / "out").string());
  launch.err = testing::Stream::file((scratch / "err").string());
  testing::Child child(launch);
  const int status = child.wait(limit);
  Exposed exposed;
  exposed.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  exposed.err = file_text(scratch / "err");
  const std::string text = "\n" + file_text(scratch / "out");
  for (Component component : kComponents) {
    for (Severity severity : kSeverities) {
      exposed.entries[{component, severity}] = sample(
          text, "quorvel_alerts_total{component=\"" + std::string(component_name(component)) +
                    "\",severity=\"" + std::string(severity_name(severity)) + "\"}");
    }
  }
  exposed.unreadable = sample(text, "quorvel_report_files_unreadable");
  return exposed;
}

// Report files locked by this process, as a save or a reader elsewhere
// would hold them, until it goes.
class HeldLocks {
 public:
  void hold(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) {
      fds_.push_back(fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  std::size_t held() const { return fds_.size(); }
  ~HeldLocks() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

std::map<Pair, std::uint64_t> no_entries() {
  std::map<Pair, std::uint64_t> counts;
  for (Component component : kComponents) {
    for (Severity severity : kSeverities) counts[{component, severity}] = 0;
  }
  return counts;
}

// Ten locked files would cost 50 s at 5 s each, the textfile unit's whole
// timeout: the default budget ends the run well before.
TEST(ReaderLocks, TenLockedFilesEndTheRunWithinTheDefaultBudget) {
  const testing::TempDir home;
  const testing::TempDir scratch;
  std::vector<TreeFile> files;
  files.reserve(12);
  for (int i = 0; i < 12; ++i) {
    files.push_back({Component::disk,
                     i < 10 ? Severity::red : Severity::green,
                     i,
                     {1'797'292'800 + i},
                     {false}});
  }
  testing::write_tree(home.path(), files);
  HeldLocks locks;
  for (int i = 0; i < 10; ++i)
    locks.hold(home.path() / files[static_cast<std::size_t>(i)].relative());
  ASSERT_EQ(locks.held(), 10U);
  const Exposed ran =
      run_exposition(home.path(), scratch.path(), {}, std::chrono::seconds(20) + kSlack);
  ASSERT_EQ(ran.status, 1) << ran.err;
  EXPECT_EQ(ran.unreadable, 10U);
  EXPECT_EQ(ran.entries.at({Component::disk, Severity::red}), 0U);
  EXPECT_EQ(ran.entries.at({Component::disk, Severity::green}), 2U);
}

// Within the run's budget, each file still has its own patience: one file
// locked for good costs 5 s, not the whole 20.
TEST(ReaderLocks, OneLockedFileWaitsItsOwnPatienceOnly) {
  const testing::TempDir home;
  const testing::TempDir scratch;
  const std::vector<TreeFile> files{{Component::cpu, Severity::red, 0, {1'797'292'800}, {false}},
                                    {Component::cpu, Severity::red, 1, {1'797'292'801}, {false}}};
  testing::write_tree(home.path(), files);
  HeldLocks locks;
  locks.hold(home.path() / files[0].relative());
  ASSERT_EQ(locks.held(), 1U);
  const Exposed ran =
      run_exposition(home.path(), scratch.path(), {},
                     std::chrono::ceil<std::chrono::seconds>(kLockPatience) + kSlack);
  ASSERT_EQ(ran.status, 1) << ran.err;
  EXPECT_EQ(ran.unreadable, 1U);
  EXPECT_EQ(ran.entries.at({Component::cpu, Severity::red}), 1U);
}

// Whatever subset of a generated tree is locked, the run ends within its
// budget; the files it could read are counted exactly, and with --state
// a locked file keeps the counts remembered from its last reading.
TEST(ReaderLocksProperties, ALockedSubsetCostsOneBudgetAndTheRestIsCountedExactly) {
  check_property(12, [] {
    const auto files = *testing::gen_tree(8, 4);
    const auto locked =
        *rc::gen::container<std::vector<bool>>(files.size(), rc::gen::arbitrary<bool>());
    const bool with_state = *rc::gen::arbitrary<bool>();
    const int budget = *rc::gen::inRange(0, 2);
    const testing::TempDir home;
    const testing::TempDir scratch;
    testing::write_tree(home.path(), files);
    std::vector<std::string> args{"--lock-wait", std::to_string(budget)};
    std::map<Pair, std::uint64_t> expected = no_entries();
    if (with_state) {
      args.insert(args.end(), {"--state", (scratch.path() / "state").string()});
      // Only files settled for two seconds are remembered.
      std::this_thread::sleep_for(std::chrono::milliseconds(2100));
      const Exposed first =
          run_exposition(home.path(), scratch.path(), args, std::chrono::seconds(30));
      RC_ASSERT(first.status == 0);
      // Every file grows by one entry, so that each is read again.
      for (const TreeFile& file : files) {
        std::string line;
        append_entry_line(line, testing::civil_text(1'797'292'800),
                          entry_text(file.component, file.severity));
        std::ofstream(home.path() / file.relative(), std::ios::app | std::ios::binary) << line;
      }
    }
    HeldLocks locks;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (locked[i]) locks.hold(home.path() / files[i].relative());
      const std::uint64_t grown = with_state && !locked[i] ? 1 : 0;
      if (with_state || !locked[i]) {
        expected[{files[i].component, files[i].severity}] += files[i].times.size() + grown;
      }
    }
    const Exposed ran =
        run_exposition(home.path(), scratch.path(), args, std::chrono::seconds(budget) + kSlack);
    const std::string told = "budget " + std::to_string(budget) + " s, state " +
                             (with_state ? "yes" : "no") + ", locked " +
                             std::to_string(locks.held()) + "\n" + ran.err;
    QUORVEL_EXPECT(ran.status == (locks.held() > 0 ? 1 : 0), told);
    QUORVEL_EXPECT(ran.unreadable == locks.held(), told);
    QUORVEL_EXPECT(ran.entries == expected, told);
  });
}

// What stands beside the output before the run.
enum class Planted {
  dead_file,    // the form, a process that is gone: removed
  live_file,    // the form, a process still running
  init_file,    // the form, process 1: alive, or one we may not signal
  dead_fifo,    // the form, a dead process, but not a regular file
  dead_folder,  // the same, a folder
  dead_link,    // the same, a link to a regular file elsewhere
  other_form,   // a dead process, a name of another form
  in_tree,      // the form, a dead process, inside the report tree
};
constexpr std::array<Planted, 8> kPlantings{
    Planted::dead_file,   Planted::live_file, Planted::init_file,  Planted::dead_fifo,
    Planted::dead_folder, Planted::dead_link, Planted::other_form, Planted::in_tree};

struct Planting {
  Planted kind;
  std::string made;  // what mkstemp would put for the Xs
  int form;          // for other_form: which other form
};

void showValue(const Planting& p, std::ostream& os) {
  os << static_cast<int>(p.kind) << " " << p.made << " " << p.form;
}

rc::Gen<Planting> gen_planting() {
  return rc::gen::exec([] {
    static constexpr std::string_view kLetters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    Planting p{*rc::gen::elementOf(kPlantings), "", *rc::gen::inRange(0, 6)};
    for (int i = 0; i < 6; ++i)
      p.made += kLetters[*rc::gen::inRange<std::size_t>(0, kLetters.size())];
    return p;
  });
}

std::string planted_name(const Planting& p, pid_t dead, pid_t live) {
  const std::string pid = std::to_string(p.kind == Planted::live_file   ? live
                                         : p.kind == Planted::init_file ? 1
                                                                        : dead);
  if (p.kind != Planted::other_form) return ".quorvel-report-" + pid + "-" + p.made;
  const std::array<std::string, 6> others{
      ".quorvel-report-" + p.made,                        // an older run's, without a process
      ".quorvel-report-" + pid + "-" + p.made.substr(1),  // five letters
      ".quorvel-report-0" + pid + "-" + p.made,           // a padded number
      "quorvel-report-" + pid + "-" + p.made,             // no dot
      ".quorvel-report-" + pid + "-" + p.made + "~",      // a suffix
      ".quorvel-report--" + p.made,                       // no number
  };
  return others[static_cast<std::size_t>(p.form)];
}

// A process that has ended, and one kept alive until the scene goes.
class Processes {
 public:
  Processes() {
    dead_ = ::fork();
    if (dead_ == 0) ::_exit(0);
    int status = 0;
    ::waitpid(dead_, &status, 0);
    live_ = ::fork();
    if (live_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Processes() {
    ::kill(live_, SIGKILL);
    int status = 0;
    ::waitpid(live_, &status, 0);
  }
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;
  pid_t dead() const { return dead_; }
  pid_t live() const { return live_; }

 private:
  pid_t dead_ = -1;
  pid_t live_ = -1;
};

TEST(ReaderLocksProperties, ARunRemovesExactlyTheRegularTemporariesOfDeadRunsBesideItsTarget) {
  check_property(30, [] {
    const auto plantings = *rc::gen::container<std::vector<Planting>>(gen_planting());
    const int target = *rc::gen::inRange(0, 3);
    const Processes processes;
    const testing::TempDir home;
    const testing::TempDir scratch;
    const fs::path beside = scratch.path() / "beside";
    const fs::path tree_folder = home.path() / "cpu" / "red";
    fs::create_directories(beside);
    fs::create_directories(tree_folder);
    std::ofstream(scratch.path() / "elsewhere") << "kept";
    std::vector<std::pair<fs::path, bool>> expected;  // each name, and whether it stays
    for (const Planting& p : plantings) {
      const std::string name = planted_name(p, processes.dead(), processes.live());
      const fs::path path = (p.kind == Planted::in_tree ? tree_folder : beside) / name;
      std::error_code taken;
      if (fs::symlink_status(path, taken).type() != fs::file_type::not_found) continue;
      switch (p.kind) {
        case Planted::dead_fifo:
          ::mkfifo(path.c_str(), 0600);
          break;
        case Planted::dead_folder:
          fs::create_directory(path);
          break;
        case Planted::dead_link:
          fs::create_symlink(scratch.path() / "elsewhere", path);
          break;
        default:
          std::ofstream(path) << "left";
      }
      expected.emplace_back(path, p.kind != Planted::dead_file);
    }
    std::vector<std::string> args{"--root", home.path().string()};
    const std::array<std::vector<std::string>, 3> targets{
        std::vector<std::string>{"--output", (beside / "summary.txt").string()},
        std::vector<std::string>{"--svg", (beside / "picture.svg").string()},
        std::vector<std::string>{"--format", "openmetrics", "--state",
                                 (beside / "state").string()}};
    args.insert(args.end(), targets[static_cast<std::size_t>(target)].begin(),
                targets[static_cast<std::size_t>(target)].end());
    testing::LaunchOptions launch;
    launch.program = QUORVEL_REPORT;
    launch.args = args;
    launch.out = testing::Stream::file((scratch.path() / "out").string());
    launch.err = testing::Stream::file((scratch.path() / "err").string());
    const testing::Ran ran = testing::run_to_end(launch);
    RC_ASSERT(ran.signal == 0);
    for (const auto& [path, stays] : expected) {
      std::error_code ignored;
      const bool there = fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
      QUORVEL_EXPECT(there == stays, path.string() + (stays ? " was removed" : " stayed") + "\n" +
                                         file_text(scratch.path() / "err"));
    }
    RC_ASSERT(file_text(scratch.path() / "elsewhere") == "kept");
  });
}

}  // namespace
}  // namespace quorvel
