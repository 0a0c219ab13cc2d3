// quorvel-report when what it inherits runs short: a file system without
// locks, a file size limit, a stop in the middle of the picture's write,
// a sort whose temporary space fails, report names past the years the
// format holds, and outside text that would steer the terminal.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/components.h"
#include "core/entry_time.h"
#include "core/escaping.h"
#include "core/report_names.h"
#include "history/civil_time.h"
#include "history/gather.h"
#include "history/spill.h"
#include "support/file_text.h"
#include "support/launch.h"
#include "support/temp_dir.h"

namespace quorvel::history {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::Ran;

class ReaderLimits : public ::testing::Test {
 protected:
  fs::path root() const { return home_.path() / "Desktop/Quorvel/logs"; }
  fs::path scratch() const { return scratch_.path(); }

  // `times` entries of one component and severity, run together, in the
  // file of that folder named by `stamp`.
  void put(Component component, Severity severity, const std::string& stamp,
           const std::vector<std::string>& times) {
    std::string text;
    for (const std::string& time : times) {
      append_entry_line(text, time, entry_text(component, severity));
    }
    put_file(component, severity, report_name(component, severity, stamp), text);
  }

  void put_file(Component component, Severity severity, const std::string& name,
                const std::string& text) {
    const fs::path folder =
        root() / std::string(component_name(component)) / std::string(severity_name(severity));
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << text;
  }

  // A small tree of two files, enough for every output to pass 200 bytes.
  void small_tree() {
    constexpr int kSeconds = 50;
    std::vector<std::string> times;
    times.reserve(kSeconds);
    for (int second = 0; second < kSeconds; ++second) {
      times.push_back("2026-12-15 08:00:" + std::string(second < 10 ? "0" : "") +
                      std::to_string(second));
    }
    put(Component::cpu, Severity::red, "2026-12-15_08:01:00", times);
    put(Component::disk, Severity::green, "2026-12-15_08:01:00", {"2026-12-15 08:00:30"});
  }

  testing::LaunchOptions options(const std::vector<std::string>& args) const {
    testing::LaunchOptions launch;
    launch.program = QUORVEL_REPORT;
    launch.args = args;
    launch.out = testing::Stream::file((scratch() / "out").string());
    launch.err = testing::Stream::file((scratch() / "err").string());
    launch.environment = {"HOME=" + home_.path().string(), "TMPDIR=" + scratch().string()};
    return launch;
  }

  Ran run(const testing::LaunchOptions& launch) const {
    return testing::run_to_end(launch, std::chrono::seconds(60));
  }

  Ran run(const std::vector<std::string>& args) const { return run(options(args)); }

  // The names in `folder` that the picture's temporary files take.
  static std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& item : fs::directory_iterator(folder)) {
      const std::string name = item.path().filename().string();
      if (name.starts_with(".quorvel-report-")) found.push_back(name);
    }
    return found;
  }

  testing::TempDir home_;
  testing::TempDir scratch_;
};

// The monitor writes without locks where the file system keeps none; the
// reader reads such files back the same way, in every output.
TEST_F(ReaderLimits, AFileSystemWithoutLocksIsReadAsItWasWritten) {
  if (!testing::emulator_command().empty()) {
    GTEST_SKIP() << "the emulator would preload the target's library into itself";
  }
  small_tree();
  for (const char* format : {"summary", "jsonl", "csv"}) {
    SCOPED_TRACE(format);
    const Ran plain = run({"--format", format});
    ASSERT_EQ(plain.status, 0) << plain.err;
    testing::LaunchOptions launch = options({"--format", format});
    launch.environment.push_back(std::string("LD_PRELOAD=") + QUORVEL_NO_LOCKS);
    launch.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    const Ran without = run(launch);
    EXPECT_EQ(without.status, 0);
    EXPECT_EQ(without.err, "");
    EXPECT_EQ(without.out, plain.out);
  }
}

// Under a file size limit every output stops with the limit's reason and
// status 1, never by SIGXFSZ, and the picture leaves no temporary file
// and no half picture.
TEST_F(ReaderLimits, AFileSizeLimitIsAFailedWriteWithItsPath) {
  small_tree();
  const std::string picture = (scratch() / "picture.svg").string();
  struct Case {
    std::vector<std::string> args;
    std::string record;
  };
  const std::vector<Case> cases{
      {{}, "ERROR:root:stdout: File too large\n"},
      {{"--format", "jsonl"}, "ERROR:root:stdout: File too large\n"},
      {{"--format", "csv"}, "ERROR:root:stdout: File too large\n"},
      {{"--svg", picture, "--format", "csv"}, "ERROR:root:" + picture + ": File too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "summary" : c.args.back());
    testing::LaunchOptions launch = options(c.args);
    launch.file_size_limit = 200;
    if (!c.args.empty() && c.args.front() == "--svg")
      launch.out = testing::Stream::file("/dev/null");
    const Ran ran = run(launch);
    EXPECT_EQ(ran.signal, 0);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, c.record);
    EXPECT_FALSE(fs::exists(picture));
    EXPECT_EQ(temporaries(scratch()), std::vector<std::string>{});
  }
}

// A signal that ends a run, coming while the picture's or the output's
// temporary file is being written, ends the run by that signal, and
// leaves neither the temporary file nor the file.
TEST_F(ReaderLimits, AStopDuringThePictureWriteLeavesNoTemporaryFile) {
  small_tree();
  const fs::path picture = scratch() / "picture.svg";
  for (const char* option : {"--svg", "--output"})
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                       SIGVTALRM, SIGPROF}) {
      SCOPED_TRACE(std::string(option) + " " + std::to_string(signal));
      testing::LaunchOptions launch = options({option, picture.string()});
      launch.environment.push_back(std::string("LD_PRELOAD=") + QUORVEL_SIGNAL_AT_WRITE);
      launch.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
      launch.environment.push_back("QUORVEL_SIGNAL_AT_WRITE=" + std::to_string(signal));
      // No core file from SIGQUIT.
      launch.prepare = [] {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
      };
      const Ran ran = run(launch);
      EXPECT_EQ(ran.signal, signal);
      EXPECT_FALSE(fs::exists(picture));
      EXPECT_EQ(temporaries(scratch()), std::vector<std::string>{});
    }
}

// SIGKILL cannot be noted: a run killed in the middle of the write leaves
// its temporary file, and the next run that writes there removes it.
TEST_F(ReaderLimits, ATemporaryFileThatAKillLeftGoesWithTheNextRun) {
  small_tree();
  const fs::path written = scratch() / "written";
  for (const char* option : {"--svg", "--output"}) {
    SCOPED_TRACE(option);
    testing::LaunchOptions killed = options({option, written.string()});
    killed.environment.push_back(std::string("LD_PRELOAD=") + QUORVEL_SIGNAL_AT_WRITE);
    killed.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    killed.environment.push_back("QUORVEL_SIGNAL_AT_WRITE=" + std::to_string(SIGKILL));
    ASSERT_EQ(run(killed).signal, SIGKILL);
    ASSERT_EQ(temporaries(scratch()).size(), 1U);
    const Ran next = run({option, written.string()});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(temporaries(scratch()), std::vector<std::string>{});
  }
}

// A stop noted in the middle of reading a large tree, with a temporary
// file standing (--output, or the state's), ends the run by the signal
// without reading the rest of the tree, and leaves no temporary file and
// no output; a state becomes a checkpoint of the files read whole, which
// the next run goes on from.
TEST_F(ReaderLimits, AStopWhileReadingATreeEndsTheRunWithoutReadingOn) {
  constexpr int kFiles = 300;
  for (int file = 0; file < kFiles; ++file) {
    const std::string minute = std::string(file % 60 < 10 ? "0" : "") + std::to_string(file % 60);
    const std::string hour = std::to_string(10 + file / 60);
    put(Component::cpu, Severity::red, "2026-12-15_" + hour + ":" + minute + ":30",
        {"2026-12-15 " + hour + ":" + minute + ":00"});
  }
  const fs::path state = scratch() / "state";
  std::ofstream(state) << "kept\n";
  const std::vector<std::vector<std::string>> commands{
      {"--output", (scratch() / "out.csv").string(), "--format", "csv"},
      {"--output", (scratch() / "out.txt").string()},
      {"--output", (scratch() / "out.prom").string(), "--format", "openmetrics"},
      {"--state", state.string(), "--format", "openmetrics"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const fs::path log = scratch() / "opens";
    fs::remove(log);
    testing::LaunchOptions launch = options(args);
    launch.environment.push_back(std::string("LD_PRELOAD=") + QUORVEL_SIGNAL_AT_OPEN);
    launch.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    launch.environment.push_back("QUORVEL_SIGNAL_AT_OPEN=" + std::to_string(SIGTERM));
    launch.environment.push_back("QUORVEL_SIGNAL_AT_OPEN_NUMBER=20");
    launch.environment.push_back("QUORVEL_OPEN_LOG=" + log.string());
    const Ran ran = run(launch);
    EXPECT_EQ(ran.signal, SIGTERM);
    // The open under way when the signal came, and none after it.
    EXPECT_EQ(file_text(log).size(), 20u * 2);
    EXPECT_EQ(temporaries(scratch()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(scratch() / "out.csv"));
    EXPECT_FALSE(fs::exists(scratch() / "out.prom"));
    EXPECT_EQ(ran.out, "");  // no counts of part of the tree
    if (args.front() != "--state") {
      EXPECT_EQ(file_text(state), "kept\n");
      continue;
    }
    // The files read whole: the one under way when the stop came among them.
    const std::string checkpoint = file_text(state);
    EXPECT_TRUE(checkpoint.starts_with("quorvel-report state 3 checkpoint\n")) << checkpoint;
    EXPECT_EQ(std::count(checkpoint.begin(), checkpoint.end(), '\n'), 1 + 20 + 1) << checkpoint;
    const Ran next = run(options(args));
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find("quorvel_alerts_total{component=\"cpu\",severity=\"red\"} 300\n"),
              std::string::npos)
        << next.out;
  }
}

// A stop that comes once the first file has been put in place puts no
// other there: the output goes first, so the state is never ahead of the
// counts that were published (the next refresh would trust it).
TEST_F(ReaderLimits, AStopBetweenTheTwoRenamesLeavesTheStateAsItWas) {
  small_tree();
  const fs::path state = scratch() / "state";
  const fs::path output = scratch() / "out.prom";
  std::ofstream(state) << "kept\n";  // out of form: a new state is due
  testing::LaunchOptions launch =
      options({"--format", "openmetrics", "--state", state.string(), "--output", output.string()});
  launch.environment.push_back(std::string("LD_PRELOAD=") + QUORVEL_SIGNAL_AFTER_RENAME);
  launch.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  launch.environment.push_back("QUORVEL_SIGNAL_AFTER_RENAME=" + std::to_string(SIGTERM));
  const Ran ran = run(launch);
  EXPECT_EQ(ran.signal, SIGTERM);
  EXPECT_EQ(file_text(state), "kept\n");
  EXPECT_NE(file_text(output).find("quorvel_alerts_total"), std::string::npos);
  EXPECT_EQ(temporaries(scratch()), std::vector<std::string>{});
}

// `count` disk/green entries whose times run backwards, one a second.
void write_backwards(const fs::path& path, std::size_t count) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string piece;
  const CivilSeconds last =
      *parse_civil_time("2026-12-15 08:00:00", kEntryTimeFormat) + static_cast<CivilSeconds>(count);
  for (std::size_t i = 0; i < count; ++i) {
    append_entry_line(piece, entry_time_text(last - static_cast<CivilSeconds>(i)),
                      entry_text(Component::disk, Severity::green));
    if (piece.size() > (1u << 20)) {
      out << piece;
      piece.clear();
    }
  }
  out << piece;
}

std::size_t lines_of(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// When the sort's temporary space fails, the record says that it was the
// sort's temporary space, and how many entries the export left out; the
// entries written stay in time order. A file's first 16 stretches are read
// again, not sorted, so a backwards file sorts all but 16 entries.
TEST_F(ReaderLimits, TheSortsTemporarySpaceFailingSaysSoAndHowManyAreLeftOut) {
  constexpr std::size_t kRereadStretches = history::kFileStretches;
  const std::size_t sorted = history::SpillSort::kRunEntries + 1;
  write_backwards(root() / "disk/green/disk_green_2026-12-15_08:00:00.txt",
                  sorted + kRereadStretches);
  const fs::path missing = scratch() / "missing";
  const fs::path a_file = scratch() / "a-file";
  std::ofstream(a_file) << "x";
  struct Case {
    const char* name;
    std::string tmpdir;
    std::optional<rlim_t> descriptors;
    std::optional<rlim_t> file_size;  // as a full TMPDIR would, the run's write fails
    std::string reason;
  };
  const std::string left_out =
      " (the sort's temporary space, TMPDIR: " + std::to_string(sorted) + " entries left out)\n";
  const std::vector<Case> cases{
      {"missing", missing.string(), {}, {}, missing.string() + ": No such file or directory"},
      {"a file", a_file.string(), {}, {}, a_file.string() + ": Not a directory"},
      // The three standard streams, the folder being listed and the report
      // being read: the sort's first run file finds no descriptor left.
      {"five descriptors", scratch().string(), 5, {}, scratch().string() + ": Too many open files"},
      {"a file size limit", scratch().string(), {}, 4096, scratch().string() + ": File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LaunchOptions launch = options({"--format", "csv"});
    launch.environment = {"HOME=" + home_.path().string(), "TMPDIR=" + c.tmpdir};
    if (c.descriptors) {
      const rlim_t most = *c.descriptors;
      launch.prepare = [most] { testing::limit_descriptors(most); };
    }
    launch.file_size_limit = c.file_size;
    // The output is not limited: a device.
    if (c.file_size) launch.out = testing::Stream::file("/dev/null");
    const Ran ran = run(launch);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "ERROR:root:" + c.reason + left_out);
    // The header and the entries that were read again.
    if (!c.file_size) {
      EXPECT_EQ(lines_of(ran.out), 1 + kRereadStretches);
    }
  }
}

// Entries that fill one run of the sort exactly need no temporary space.
TEST_F(ReaderLimits, OneFullRunOfTheSortNeedsNoTemporarySpace) {
  const std::size_t count = history::SpillSort::kRunEntries + history::kFileStretches;
  write_backwards(root() / "disk/green/disk_green_2026-12-15_08:00:00.txt", count);
  testing::LaunchOptions launch = options({"--format", "csv"});
  launch.environment = {"HOME=" + home_.path().string(),
                        "TMPDIR=" + (scratch() / "missing").string()};
  const Ran ran = run(launch);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(lines_of(ran.out), 1 + count);
}

// A report name whose time lies past year 9999 or before year 0 (a clock
// set there when the monitor saved) is named in a warning, never passed
// over in silence; with nothing else found, the status says so.
TEST_F(ReaderLimits, ReportNamesOutsideTheYearsAreNamed) {
  const std::string future = "memory_green_10000-01-01_00:00:03.txt";
  const std::string past = "cpu_red_-002-12-17_10:00:00.txt";
  put_file(Component::memory, Severity::green, future, "");
  put_file(Component::cpu, Severity::red, past, "");
  // Foreign names stay unnamed.
  put_file(Component::cpu, Severity::red, "cpu_red_notes.txt", "");
  const std::string warnings = "WARNING:root:" + (root() / "cpu/red" / past).string() +
                               ": skipped: its name holds no time of years 0000 to 9999\n" +
                               "WARNING:root:" + (root() / "memory/green" / future).string() +
                               ": skipped: its name holds no time of years 0000 to 9999\n";
  Ran ran = run(std::vector<std::string>{});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, warnings);
  EXPECT_EQ(ran.out, "no alert entries\n");

  put(Component::disk, Severity::green, "2026-12-15_08:01:00", {"2026-12-15 08:00:30"});
  ran = run({"--format", "csv"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, warnings);
  EXPECT_EQ(lines_of(ran.out), 2u);
}

// The picture's right edge is the end of the last entry's second, and is
// labelled with that second, also at the end of year 9999.
TEST_F(ReaderLimits, ThePicturesRightLabelIsTheLastEntrysSecond) {
  struct Case {
    std::string first, last;
  };
  for (const Case& c : {Case{"2026-12-15 08:00:00", "2026-12-15 08:00:09"},
                        Case{"9999-12-31 23:59:58", "9999-12-31 23:59:59"}}) {
    SCOPED_TRACE(c.last);
    fs::remove_all(root());
    put(Component::cpu, Severity::red, "2026-12-15_08:01:00", {c.first, c.last});
    const Ran ran = run({"--svg", "-", "--format", "csv"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::string end = "text-anchor=\"end\">";
    EXPECT_NE(ran.out.find(end + c.last.substr(0, 10) + "<"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find(end + c.last.substr(11) + "<"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find("10000"), std::string::npos);
  }
}

// Outside text in the messages of the reader itself (arguments, the
// picture's path, HOME) is escaped as the records' is: it can neither
// forge a line nor steer the terminal.
TEST_F(ReaderLimits, OutsideTextInEveryMessageIsEscaped) {
  const std::string hostile = "a\x1b[2J\nERROR:root:forged";
  const fs::path folder = scratch() / hostile;
  fs::create_directories(folder);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string home;
  };
  const std::vector<Case> cases{
      {"usage error", {hostile}, home_.path().string()},
      {"picture refused", {"--svg", folder.string()}, home_.path().string()},
      {"picture inside the tree", {"--svg", (root() / hostile).string()}, home_.path().string()},
      {"no reports yet", {}, (scratch() / hostile).string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(root());
    testing::LaunchOptions launch = options(c.args);
    launch.environment = {"HOME=" + c.home, "TMPDIR=" + scratch().string()};
    const Ran ran = run(launch);
    const std::string both = ran.out + ran.err;
    EXPECT_EQ(both.find('\x1b'), std::string::npos) << both;
    EXPECT_EQ(both.find("\nERROR:root:forged"), std::string::npos) << both;
    EXPECT_NE(both.find("a\\x1b[2J\\nERROR:root:forged"), std::string::npos) << both;
  }
}

}  // namespace
}  // namespace quorvel::history
