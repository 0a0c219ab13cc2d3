// quorvel-report --format openmetrics, --output and --state end to end:
// the real program, the real collector's checker, and the local time
// zone's conversion around summer time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/components.h"
#include "core/entry_time.h"
#include "core/paths.h"
#include "history/civil_time.h"
#include "history/refresh.h"
#include "history/report_tree.h"
#include "history/tree_lock.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/launch.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace quorvel::history {
namespace {

namespace fs = std::filesystem;
using testing::file_text;

using testing::Ran;

std::string entries(Component component, Severity severity, const std::vector<std::string>& times) {
  std::string text;
  for (const std::string& time : times) {
    text += time + std::string(kEntrySeparator) + std::string(entry_text(component, severity));
  }
  return text;
}

class Exposition : public ::testing::Test {
 protected:
  void put(const std::string& relative, const std::string& text) {
    const fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path root() const { return scratch_.path() / "logs"; }

  // A refresh while the report file at `relative` is held locked past the
  // wait, as by another process.
  history::TreeCounts count_while_locked(const std::string& relative, const std::string& state) {
    const int held = ::open((root() / relative).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(held, 0);
    EXPECT_EQ(::flock(held, LOCK_EX), 0);
    history::TreeCounts counts = history::count_tree(root().string(), state, INT64_MAX);
    ::close(held);
    return counts;
  }
  fs::path outside() const { return scratch_.path() / "out"; }

  Ran run(std::vector<std::string> args, const std::vector<std::string>& environment = {"TZ=UTC0"},
          std::optional<rlim_t> file_size_limit = std::nullopt) {
    args.insert(args.begin(), {"--root", root().string()});
    fs::create_directories(outside());
    const fs::path out = scratch_.path() / "stdout";
    const fs::path err = scratch_.path() / "stderr";
    testing::LaunchOptions options;
    options.program = QUORVEL_REPORT;
    options.args = args;
    options.out = testing::Stream::file(out.string());
    options.err = testing::Stream::file(err.string());
    options.environment = environment;
    options.file_size_limit = file_size_limit;
    options.run_as = run_as_;
    return testing::run_to_end(options);
  }

  testing::TempDir scratch_;
  std::optional<uid_t> run_as_;  // a user to run the program as
};

// The value of each sample line, by its name and labels.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) continue;
    const std::size_t blank = line.rfind(' ');
    found[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return found;
}

std::string pair(const char* family, const char* component, const char* severity) {
  return std::string(family) + "{component=\"" + component + "\",severity=\"" + severity + "\"}";
}

TEST_F(Exposition, EveryPairAppearsAndABrokenTreeShows) {
  put("cpu/red/cpu_red_2026-12-15_08:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00", "2026-12-15 08:00:07"}));
  // Times out of order: the latest counts, not the last written.
  put("cpu/red/cpu_red_2026-12-15_09:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 09:00:09", "2026-12-15 09:00:01"}));
  // Two whole entries, then a cut one: the two count, the file is malformed.
  put("disk/yellow/disk_yellow_2026-12-15_08:00:10.txt",
      entries(Component::disk, Severity::yellow, {"2026-12-15 08:00:01", "2026-12-15 08:00:02"}) +
          "2026-12-15 08:0");
  // Unreadable: a FIFO and a dangling link at report names.
  fs::create_directories(root() / "memory/green");
  ASSERT_EQ(::mkfifo((root() / "memory/green/memory_green_2026-12-15_08:00:10.txt").c_str(), 0644),
            0);
  fs::create_directories(root() / "network/red");
  fs::create_symlink("/nowhere", root() / "network/red/network_red_2026-12-15_08:00:10.txt");
  const Ran ran = run({"--format", "openmetrics"});
  EXPECT_EQ(ran.status, 1) << ran.err;  // the problems are told as well
  EXPECT_NE(ran.err.find("malformed entry at byte 92"), std::string::npos) << ran.err;
  const auto values = samples(ran.out);
  EXPECT_EQ(values.size(), 2u * 12 + 3);
  for (Component component : kComponents) {
    for (Severity severity : kSeverities) {
      const std::string c(component_name(component));
      const std::string s(severity_name(severity));
      ASSERT_TRUE(values.count(pair("quorvel_alerts_total", c.c_str(), s.c_str()))) << c << s;
      ASSERT_TRUE(values.count(pair("quorvel_alert_last_timestamp_seconds", c.c_str(), s.c_str())));
    }
  }
  EXPECT_EQ(values.at(pair("quorvel_alerts_total", "cpu", "red")), "4");
  EXPECT_EQ(values.at(pair("quorvel_alerts_total", "disk", "yellow")), "2");
  EXPECT_EQ(values.at(pair("quorvel_alerts_total", "memory", "green")), "0");
  // 2026-12-15 09:00:09 UTC, and none for a pair without entries.
  EXPECT_EQ(values.at(pair("quorvel_alert_last_timestamp_seconds", "cpu", "red")), "1797325209");
  EXPECT_EQ(values.at(pair("quorvel_alert_last_timestamp_seconds", "disk", "yellow")),
            "1797321602");
  EXPECT_EQ(values.at(pair("quorvel_alert_last_timestamp_seconds", "cpu", "green")), "0");
  EXPECT_EQ(values.at("quorvel_report_files"), "3");
  EXPECT_EQ(values.at("quorvel_report_files_malformed"), "1");
  EXPECT_EQ(values.at("quorvel_report_files_unreadable"), "2");
  // Every family has its HELP and TYPE before its samples; no sample has a
  // timestamp (a third field), which the collector would refuse.
  std::istringstream lines(ran.out);
  std::string family;
  const std::regex help(R"(# HELP (quorvel_[a-z_]+) [^\n]+)");
  const std::regex type(R"(# TYPE (quorvel_[a-z_]+) (counter|gauge))");
  const std::regex sample(R"((quorvel_[a-z_]+)(\{component="[a-z]+",severity="[a-z]+"\})? [0-9]+)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, help)) {
      family = match[1];
    } else if (std::regex_match(line, match, type)) {
      EXPECT_EQ(match[1], family) << line;
    } else {
      ASSERT_TRUE(std::regex_match(line, match, sample)) << line;
      EXPECT_EQ(match[1], family) << line;
    }
  }
}

TEST_F(Exposition, TheCollectorsCheckerFindsNothingToSay) {
  const std::string promtool = "/usr/bin/promtool";
  if (::access(promtool.c_str(), X_OK) != 0) {
    GTEST_SKIP() << promtool << " is not installed (Debian's prometheus package has it): "
                 << "the exposition was not checked by it";
  }
  put("cpu/red/cpu_red_2026-12-15_08:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00"}));
  if (!testing::emulator_command().empty()) {
    GTEST_SKIP() << "promtool is this machine's, and the emulator would run it as the target's";
  }
  put("memory/yellow/memory_yellow_2026-12-15_08:00:10.txt", "junk");
  const fs::path file = outside() / "quorvel.prom";
  const Ran ran = run({"--format", "openmetrics", "--output", file.string()});
  ASSERT_EQ(ran.status, 1) << ran.err;
  testing::LaunchOptions options;
  options.program = promtool;
  options.args = {"check", "metrics"};
  options.in = testing::Stream::file(file.string());
  const fs::path said = scratch_.path() / "promtool";
  options.out = testing::Stream::file(said.string());
  options.err_to_out = true;
  testing::Child child(options);
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file_text(said);
  EXPECT_EQ(file_text(said), "");
}

// Counts are 64-bit and unsigned (links to one big file can make a tree of
// more entries than any signed count), and are written whole.
TEST(ExpositionText, CountsPastTheSignedRangeStayWhole) {
  history::TreeCounts counts;
  counts.tally.add(0, Component::network, Severity::green, (std::uint64_t{1} << 63) + 5);
  counts.files = std::uint64_t{1} << 63;
  const std::string text = history::exposition(counts);
  EXPECT_NE(text.find("quorvel_alerts_total{component=\"network\",severity=\"green\"} "
                      "9223372036854775813\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("quorvel_report_files 9223372036854775808\n"), std::string::npos) << text;
}

// Local wall-clock times to Unix time, around both summer-time changes of
// a zone given by rule, so that no zone database is needed.
TEST(UnixTime, LocalTimesAroundSummerTimeChanges) {
  const char* before = std::getenv("TZ");
  const std::string kept = before != nullptr ? before : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  struct Case {
    const char* local;
    std::vector<std::int64_t> allowed;  // Unix times it may stand for
  };
  const std::vector<Case> cases = {
      {"2026-01-15 12:00:00", {1768474800}},              // winter time, UTC+1
      {"2026-07-15 12:00:00", {1784109600}},              // summer time, UTC+2
      {"2026-03-29 01:59:59", {1774745999}},              // just before the change
      {"2026-03-29 02:30:00", {1774747800}},              // skipped: read as 03:30 CEST
      {"2026-03-29 03:00:00", {1774746000}},              // just after it
      {"2026-10-25 02:30:00", {1792888200, 1792891800}},  // repeated: either
      {"2026-10-25 03:00:00", {1792893600}},
  };
  for (const Case& c : cases) {
    const auto when = parse_civil_time(c.local, "%Y-%m-%d %H:%M:%S");
    ASSERT_TRUE(when);
    const std::int64_t unix = history::unix_time(*when);
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), unix), c.allowed.end())
        << c.local << " gave " << unix;
  }
  if (before != nullptr) {
    ::setenv("TZ", kept.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(Exposition, FiltersAndAStateElsewhereAreUsageErrors) {
  const std::vector<std::vector<std::string>> refused = {
      {"--format", "openmetrics", "--since", "2026-01-01"},
      {"--format", "openmetrics", "--until", "2026-01-01"},
      {"--format", "openmetrics", "--component", "cpu"},
      {"--format", "openmetrics", "--severity", "red"},
      {"--format", "openmetrics", "--svg", (outside() / "p.svg").string()},
      {"--format", "csv", "--state", (outside() / "state").string()},
      {"--format", "openmetrics", "--state", "-"},
  };
  for (const auto& args : refused) {
    const Ran ran = run(args);
    EXPECT_EQ(ran.status, 2) << args[2];
    EXPECT_TRUE(ran.out.empty());
    EXPECT_NE(ran.err.find("usage: quorvel-report"), std::string::npos) << ran.err;
  }
  EXPECT_FALSE(fs::exists(outside() / "state"));
  EXPECT_FALSE(fs::exists(outside() / "p.svg"));
}

// A refresh that spends its reading budget (here none: one file read
// anew, then it stops) publishes nothing, says how far it got, and leaves
// a checkpoint that the next run goes on from; the run that reaches the
// end publishes what one uninterrupted refresh would have.
TEST_F(Exposition, ARefreshOutOfTimeKeepsItsProgressForTheNext) {
  for (int second = 10; second < 14; ++second) {
    put("disk/green/disk_green_2026-12-15_08:00:" + std::to_string(second) + ".txt",
        entries(Component::disk, Severity::green, {"2026-12-15 08:00:00", "2026-12-15 08:00:01"}));
  }
  put("cpu/red/cpu_red_2026-12-15_08:00:10.txt", "not an entry\n");
  // Only files settled may be taken unread, and so only they stop a
  // refresh: one waits out the file system's tick.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kSettleNanoseconds + 100'000'000));
  const Ran whole = run({"--format", "openmetrics"});
  ASSERT_EQ(whole.status, 1) << whole.err;  // the malformed file
  const std::string state = (outside() / "state").string();
  const std::string output = (outside() / "quorvel.prom").string();
  const std::vector<std::string> args{"--format",     "openmetrics", "--state",  state,
                                      "--time-limit", "0",           "--output", output};
  // Five files, one a run; the sixth run finds nothing new and ends.
  for (int cut = 1; cut <= 6; ++cut) {
    const Ran ran = run(args);
    if (cut == 6) {
      EXPECT_EQ(ran.status, 1);
      EXPECT_EQ(ran.err, whole.err);
      EXPECT_EQ(file_text(output), whole.out);
      EXPECT_TRUE(file_text(state).starts_with("quorvel-report state 3\n"));
      break;
    }
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err,
              "ERROR:root:reading stopped at the time limit, report files read: 1; "
              "the next run with " +
                  state + " goes on from them\n");
    EXPECT_FALSE(fs::exists(output));
    EXPECT_TRUE(file_text(state).starts_with("quorvel-report state 3 checkpoint\n"));
  }
}

// A state that is there but cannot be read for a passing reason (short of
// descriptors here) publishes nothing: counts made without it would fall
// to what the tree holds, which Prometheus reads as a reset. The textfile
// and the state stay as they were, and the next run goes on.
TEST_F(Exposition, AStateShortOfDescriptorsPublishesNothing) {
  put("cpu/red/cpu_red_2026-12-15_08:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00", "2026-12-15 08:00:05"}));
  const std::string state = (outside() / "state").string();
  const std::string output = (outside() / "quorvel.prom").string();
  const std::vector<std::string> args{"--format", "openmetrics", "--state",
                                      state,      "--output",    output};
  ASSERT_EQ(run(args).status, 0);
  fs::remove(root() / "cpu/red/cpu_red_2026-12-15_08:00:10.txt");
  ASSERT_EQ(run(args).status, 0);  // the removed file's entries still counted
  const std::string published = file_text(output);
  const std::string kept = file_text(state);
  bool met = false;
  for (rlim_t most = 3; most <= 8; ++most) {
    testing::LaunchOptions options;
    options.program = QUORVEL_REPORT;
    options.args = args;
    options.args.insert(options.args.begin(), {"--root", root().string()});
    options.out = testing::Stream::file((outside() / "stdout").string());
    options.err = testing::Stream::file((outside() / "stderr").string());
    options.prepare = [most] { testing::limit_descriptors(most); };
    const Ran ran = testing::run_to_end(options);
    if (ran.err.find(state + ": Too many open files") == std::string::npos) continue;
    met = true;
    EXPECT_EQ(ran.status, 1) << most;
    EXPECT_EQ(file_text(output), published) << most;
    EXPECT_EQ(file_text(state), kept) << most;
  }
  EXPECT_TRUE(met) << "no limit left the state alone short of descriptors";
  EXPECT_EQ(run(args).status, 0);
  EXPECT_EQ(file_text(output), published);
}

// A stop that comes while --output waits for report files that another
// process holds is not held up by those waits: the run ends by the signal,
// with nothing put in place and no temporary file left.
TEST_F(Exposition, AStopDuringLockWaitsEndsTheRunAtOnce) {
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    const std::string relative = "cpu/red/cpu_red_2026-12-15_08:00:1" + std::to_string(i) + ".txt";
    put(relative, entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00"}));
    held.push_back(::open((root() / relative).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.back(), 0);
    ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
  }
  fs::create_directories(outside());
  testing::LaunchOptions options;
  options.program = QUORVEL_REPORT;
  options.args = {"--root",      root().string(), "--format",
                  "openmetrics", "--output",      (outside() / "quorvel.prom").string()};
  options.err = testing::Stream::file((scratch_.path() / "stderr").string());
  testing::Child child(options);
  // Into the first file's wait, which alone would last seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(child.pid(), SIGTERM);
  // Four files held for good would take 20 s of waits; far less is allowed.
  const int status = child.wait(std::chrono::seconds(3));
  for (const int fd : held) ::close(fd);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(fs::is_empty(outside()));
}

// A file made readable to a group keeps that group when it is replaced,
// or the group's reader (a collector) would lose it.
TEST_F(Exposition, OutputKeepsTheGroupOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the file another group";
  put("cpu/red/cpu_red_2026-12-15_08:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00"}));
  fs::create_directories(outside());
  const fs::path file = outside() / "group.prom";
  std::ofstream(file) << "previous";
  const gid_t other = 65534;  // nogroup
  ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), other), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const Ran ran = run({"--format", "openmetrics", "--output", file.string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, other);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}

// Two outputs that would replace one file, whatever its spelling or a
// link to it, are refused before anything is written: the last would stay.
TEST_F(Exposition, TwoOutputsOnOneFileAreRefused) {
  put("cpu/red/cpu_red_2026-12-15_08:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00"}));
  fs::create_directories(outside());
  const fs::path file = outside() / "one";
  std::ofstream(file) << "previous";
  fs::create_symlink(file, outside() / "link");
  const std::string spelled = (outside() / "sub" / ".." / "one").string();
  fs::create_directories(outside() / "sub");
  const std::vector<std::vector<std::string>> refused = {
      {"--format", "openmetrics", "--state", file.string(), "--output", file.string()},
      {"--format", "openmetrics", "--state", (outside() / "link").string(), "--output",
       file.string()},
      {"--format", "csv", "--output", file.string(), "--svg", spelled},
      {"--format", "csv", "--output", (outside() / "free").string(), "--svg",
       (outside() / "." / "free").string()},
  };
  for (const auto& args : refused) {
    const Ran ran = run(args);
    EXPECT_EQ(ran.status, 2) << ran.err;
    EXPECT_NE(ran.err.find("two outputs would replace one file"), std::string::npos) << ran.err;
  }
  EXPECT_EQ(file_text(file), "previous");
  EXPECT_FALSE(fs::exists(outside() / "free"));
}

// --output replaces the file whole by renaming a complete one over it: a
// reader that opened the old file reads it to its end, the mode stays, a
// link stays a link, and a failed run leaves the previous file and nothing
// else behind.
TEST_F(Exposition, OutputReplacesTheFileWholeOrNotAtAll) {
  put("cpu/red/cpu_red_2026-12-15_08:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00"}));
  const fs::path file = outside() / "quorvel.prom";
  fs::create_directories(outside());
  for (const char* format : {"summary", "csv", "jsonl", "openmetrics"}) {
    std::ofstream(file) << "previous";
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const int reader = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    const Ran ran = run({"--format", format, "--output", file.string()});
    ASSERT_EQ(ran.status, 0) << format << ": " << ran.err;
    EXPECT_TRUE(ran.out.empty()) << format;
    char old[16] = {};
    EXPECT_EQ(::pread(reader, old, sizeof old, 0), 8) << format;
    EXPECT_EQ(std::string(old), "previous");
    ::close(reader);
    EXPECT_NE(file_text(file).find("cpu"), std::string::npos) << format;
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640)) << format;
    // Exactly what standard output would have had.
    EXPECT_EQ(file_text(file), run({"--format", format}).out) << format;
  }
  // A new file is readable by the collector's user, whatever the umask.
  fs::remove(file);
  ASSERT_EQ(run({"--format", "openmetrics", "--output", file.string()}).status, 0);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  // A link at the name: the file it leads to is replaced, the link stays.
  const fs::path link = outside() / "link.prom";
  fs::create_symlink(file, link);
  std::ofstream(file) << "previous";
  ASSERT_EQ(run({"--format", "openmetrics", "--output", link.string()}).status, 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(file_text(file).starts_with("# HELP"));
  // A FIFO at the name is written through, never replaced.
  const fs::path fifo = outside() / "fifo.prom";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string through;
  std::thread drain([&] { through = file_text(fifo); });
  const Ran via_fifo = run({"--format", "openmetrics", "--output", fifo.string()});
  drain.join();
  EXPECT_EQ(via_fifo.status, 0) << via_fifo.err;
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(through.starts_with("# HELP")) << through;
  // A write that fails (the file size limit) replaces nothing.
  std::ofstream(file) << "previous";
  const Ran failed = run({"--format", "openmetrics", "--output", file.string()}, {"TZ=UTC0"}, 100);
  EXPECT_NE(failed.status, 0);
  EXPECT_EQ(file_text(file), "previous");
  if (failed.status != -1) {  // ended by SIGXFSZ, it could not tidy up
    EXPECT_NE(failed.err.find(file.string() + ": File too large; nothing replaced"),
              std::string::npos)
        << failed.err;
    for (const auto& item : fs::directory_iterator(outside())) {
      EXPECT_FALSE(item.path().filename().string().starts_with(".quorvel-report-")) << item.path();
    }
  }
  // Nowhere to write: a clear reason, and a status that says so.
  const Ran nowhere = run({"--format", "csv", "--output", (outside() / "no/such/file").string()});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.err.find("no/such/file: No such file or directory"), std::string::npos)
      << nowhere.err;
}

// The summary into a file named by --output, from a colour terminal, is
// the plain text that a pipe would get, at 80 columns.
TEST_F(Exposition, SummaryToAFileFromATerminalHasNoColour) {
  put("cpu/red/cpu_red_2026-12-15_08:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00"}));
  fs::create_directories(outside());
  const fs::path file = outside() / "summary.txt";
  testing::PtyOptions options;
  options.program = QUORVEL_REPORT;
  options.args = {"--root", root().string(), "--output", file.string()};
  options.unset = {"NO_COLOR"};
  options.environment = {"TERM=xterm"};
  testing::PtySession session(options);
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_EQ(file_text(file), run({}).out);
  EXPECT_EQ(file_text(file).find('\x1b'), std::string::npos);
}

// Where the picture would go into the file in place, --output refuses:
// a collector could read half of it.
TEST_F(Exposition, OutputNeverGoesIntoTheFileInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  ASSERT_NE(::getpwuid(65534), nullptr) << "no user nobody";
  put("cpu/red/cpu_red_2026-12-15_08:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00"}));
  fs::permissions(scratch_.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  const fs::path folder = outside() / "closed";
  fs::create_directories(folder);
  const fs::path file = folder / "quorvel.prom";
  std::ofstream(file) << "previous";
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  fs::permissions(outside(), fs::perms(0755));
  fs::permissions(folder, fs::perms(0755));  // root's: nobody may not add a name
  run_as_ = 65534;
  const Ran ran = run({"--format", "openmetrics", "--output", file.string()});
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find(file.string() + ": Permission denied; nothing replaced"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(file_text(file), "previous");
}

TEST_F(Exposition, OutputAndStateNeverLandInTheTree) {
  put("cpu/red/cpu_red_2026-12-15_08:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00"}));
  const fs::path report = root() / "cpu/red/cpu_red_2026-12-15_08:00:10.txt";
  const fs::path hard = outside() / "hard";
  fs::create_directories(outside());
  fs::create_hard_link(report, hard);
  const std::string before = file_text(report);
  for (const char* option : {"--output", "--state"}) {
    for (const fs::path& target : {root() / "cpu/quorvel.prom", hard}) {
      const Ran ran = run({"--format", "openmetrics", option, target.string()});
      EXPECT_EQ(ran.status, 2) << option << " " << target;
      EXPECT_NE(ran.err.find(option), std::string::npos) << ran.err;
    }
  }
  EXPECT_EQ(file_text(report), before);
  EXPECT_FALSE(fs::exists(root() / "cpu/quorvel.prom"));
}

// The state goes where --output would go: through a link, which stays.
TEST_F(Exposition, StateThroughALinkKeepsTheLink) {
  put("cpu/red/cpu_red_2026-12-15_08:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00"}));
  fs::create_directories(outside());
  const fs::path link = outside() / "state";
  fs::create_symlink("kept.state", link);
  const Ran ran = run({"--format", "openmetrics", "--state", link.string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(file_text(outside() / "kept.state").starts_with("quorvel-report state"));
}

// The state is the program's own file, made 0600 each time it is
// replaced, whatever the mode of the one before: one at 0000 handed on
// would fail every later refresh of a user other than root.
TEST_F(Exposition, TheStateIsMadeWithItsOwnModeEachTime) {
  put("cpu/red/cpu_red_2026-12-15_08:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00"}));
  fs::create_directories(outside());
  const fs::path state = outside() / "state";
  for (const mode_t before : {mode_t{0000}, mode_t{0444}, mode_t{0666}}) {
    SCOPED_TRACE(before);
    std::ofstream(state) << "out of form, so replaced\n";
    ASSERT_EQ(::chmod(state.c_str(), before), 0);
    (void)run({"--format", "openmetrics", "--state", state.string()});
    struct stat made {};
    ASSERT_EQ(::stat(state.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    const Ran next = run({"--format", "openmetrics", "--state", state.string()});
    EXPECT_EQ(next.status, 0) << next.err;
  }
}

// The state vouches only for files that have settled: one changed in place
// within the same tick of the file system's clock, its size and times put
// back, is read again.
TEST_F(Exposition, StateVouchesOnlyForSettledFiles) {
  const std::string relative = "cpu/red/cpu_red_2026-12-15_08:00:10.txt";
  put(relative, entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00"}));
  const std::string state = (outside() / "state").string();
  fs::create_directories(outside());
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t just_now = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec -
                                history::kSettleNanoseconds;
  const history::TreeCounts first = history::count_tree(root().string(), state, just_now);
  EXPECT_EQ(first.remembered, 0u);
  // Made a moment ago: remembered only for its counts, should it go, and
  // not vouched for (the flag before the check).
  const std::string kept_text = file_text(state);
  EXPECT_NE(kept_text.find(" 0 0 "), std::string::npos) << kept_text;
  // Same length, another time; the modification time put back as it was.
  const fs::file_time_type modified = fs::last_write_time(root() / relative);
  put(relative, entries(Component::cpu, Severity::red, {"2026-12-15 09:00:00"}));
  fs::last_write_time(root() / relative, modified);
  const history::TreeCounts second = history::count_tree(root().string(), state, just_now);
  EXPECT_EQ(second.remembered, 0u);
  EXPECT_EQ(history::exposition(second),
            history::exposition(history::count_tree(root().string(), "", just_now)));
  // Once settled, it is taken from the state.
  const history::TreeCounts settled = history::count_tree(root().string(), state, INT64_MAX);
  struct stat written {};
  ASSERT_EQ(::stat(state.c_str(), &written), 0);
  const history::TreeCounts third = history::count_tree(root().string(), state, INT64_MAX);
  EXPECT_EQ(third.remembered, 1u);
  EXPECT_EQ(history::exposition(third), history::exposition(settled));
  // Nothing changed: the state is left as it was, not written again.
  struct stat kept {};
  ASSERT_EQ(::stat(state.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, written.st_ino);
}

// A save standing beside its day's day file was never joined into it: a
// save made after the day was joined (a clock set back), or one the tidy
// had to leave. Its entries count beside the day file's at once, with a
// new state as with an old one, and deleting it lowers nothing.
TEST_F(Exposition, ASaveBesideItsDaysDayFileCountsWithIt) {
  put("cpu/red/cpu_red_2026-12-15.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00", "2026-12-15 08:00:02"}));
  put("cpu/red/cpu_red_2026-12-15_09:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 09:00:00"}));
  const std::string state = (outside() / "state").string();
  fs::create_directories(outside());
  const auto red = [&] {
    return samples(history::exposition(history::count_tree(
        root().string(), state, INT64_MAX)))[pair("quorvel_alerts_total", "cpu", "red")];
  };
  EXPECT_EQ(red(), "3");
  put("cpu/red/cpu_red_2026-12-15_10:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 10:00:00"}));
  EXPECT_EQ(red(), "4");
  fs::remove(root() / "cpu/red/cpu_red_2026-12-15_10:00:10.txt");
  EXPECT_EQ(red(), "4");
  fs::remove(root() / "cpu/red/cpu_red_2026-12-15_09:00:10.txt");
  EXPECT_EQ(red(), "4");
}

// A file counted before that cannot be read for one refresh (here held
// locked past the wait) keeps its last counts, so that no counter dips and
// comes back, which Prometheus would read as a reset and then as new
// alerts; it shows as unreadable. Read again, it counts as it is.
TEST_F(Exposition, AFileUnreadableForOneRefreshKeepsItsLastCounts) {
  const std::string relative = "cpu/red/cpu_red_2026-12-15_08:00:10.txt";
  put(relative,
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00", "2026-12-15 08:00:05"}));
  const std::string state = (outside() / "state").string();
  fs::create_directories(outside());
  const auto red = [](const history::TreeCounts& counts) {
    return samples(history::exposition(counts))[pair("quorvel_alerts_total", "cpu", "red")];
  };
  ASSERT_EQ(red(history::count_tree(root().string(), state, INT64_MAX)), "2");
  put(relative, entries(Component::cpu, Severity::red,
                        {"2026-12-15 08:00:00", "2026-12-15 08:00:05", "2026-12-15 08:00:07"}));
  struct stat before {};
  ASSERT_EQ(::stat(state.c_str(), &before), 0);
  const history::TreeCounts locked = count_while_locked(relative, state);
  EXPECT_EQ(red(locked), "2");
  EXPECT_EQ(locked.unreadable, 1u);
  // Its record goes back as it was: the state is not written again.
  struct stat kept {};
  ASSERT_EQ(::stat(state.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, before.st_ino);
  // Its record is kept for the refresh after, which reads the file.
  const history::TreeCounts after = history::count_tree(root().string(), state, INT64_MAX);
  EXPECT_EQ(red(after), "3");
  EXPECT_EQ(after.unreadable, 0u);
  EXPECT_EQ(history::exposition(after),
            history::exposition(history::count_tree(root().string(), "", INT64_MAX)));

  // Another file put in its name's place, its entries moved to a new name:
  // while the new one is held, the old counts do not stand for it, or
  // the moved entries would count twice.
  const std::string moved = "cpu/red/cpu_red_2026-12-15_09:00:10.txt";
  fs::rename(root() / relative, root() / moved);
  put(relative, entries(Component::cpu, Severity::red, {"2026-12-15 09:00:00"}));
  const history::TreeCounts replaced = count_while_locked(relative, state);
  EXPECT_EQ(red(replaced), "3");
  EXPECT_EQ(replaced.unreadable, 1u);
}

// A reader holds the tree's lock shared from its listing to its last read:
// while an export stalls on a full pipe, the tidy's exclusive lock is
// refused; once the reader is done, it is had.
TEST_F(Exposition, AReaderHoldsOffTheTidyUntilItsLastRead) {
  std::vector<std::string> times(3000);
  for (std::size_t i = 0; i < times.size(); ++i) {
    times[i] = entry_time_text(1797321600 + static_cast<CivilSeconds>(i));
  }
  put("cpu/red/cpu_red_2026-12-15_09:00:00.txt", entries(Component::cpu, Severity::red, times));
  const fs::path lock = root() / std::string(kTreeLockName);
  std::ofstream(lock).close();
  testing::LaunchOptions options;
  options.program = QUORVEL_REPORT;
  options.args = {"--root", root().string(), "--format", "jsonl"};
  options.out = testing::Stream::pipe();
  testing::Child reader(options);
  const int tidy = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(tidy, 0);
  // Refused once the reader has it (before, it is let go at once).
  EXPECT_TRUE(testing::eventually([&] {
    if (::flock(tidy, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    ::flock(tidy, LOCK_UN);
    return false;
  }));
  const std::string text = testing::read_all(reader.output());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3000);
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(::flock(tidy, LOCK_EX | LOCK_NB), 0);
  // Held by the tidy past the wait, the lock is a problem of the run, which
  // reads the tree all the same.
  const Ran held = run({"--format", "openmetrics"});
  EXPECT_EQ(held.status, 1);
  EXPECT_NE(
      held.err.find(lock.string() + ": locked by another process; the tree was read without it\n"),
      std::string::npos)
      << held.err;
  EXPECT_EQ(samples(held.out)[pair("quorvel_alerts_total", "cpu", "red")], "3000");
  ::close(tidy);
}

// A home not there for a while (not mounted yet): the default tree is
// missing, and the counts of the state's may neither drop to nothing nor
// count again when it comes back.
TEST_F(Exposition, AHomeAwayForAWhileKeepsItsCountsAndCountsNothingTwice) {
  const fs::path home = scratch_.path() / "home";
  const fs::path logs = report_root(home.string());
  const std::string relative = "cpu/red/cpu_red_2026-12-15_08:00:10.txt";
  fs::create_directories((logs / relative).parent_path());
  std::ofstream(logs / relative) << entries(Component::cpu, Severity::red,
                                            {"2026-12-15 08:00:00", "2026-12-15 08:00:05"});
  fs::create_directories(outside());
  const std::string state = (outside() / "state").string();
  const auto refresh = [&] {
    testing::LaunchOptions options;
    options.program = QUORVEL_REPORT;
    options.args = {"--format", "openmetrics", "--state", state};
    options.out = testing::Stream::file((scratch_.path() / "stdout").string());
    options.err = testing::Stream::file((scratch_.path() / "stderr").string());
    options.environment = {"TZ=UTC0", "HOME=" + home.string()};
    return testing::run_to_end(options);
  };
  const std::string red = pair("quorvel_alerts_total", "cpu", "red");
  const std::string last = pair("quorvel_alert_last_timestamp_seconds", "cpu", "red");
  const Ran before = refresh();
  EXPECT_EQ(samples(before.out)[red], "2") << before.err;
  const std::string kept = file_text(state);
  const fs::path away = scratch_.path() / "away";
  fs::rename(home, away);
  fs::create_directory(home);
  const Ran missing = refresh();
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(samples(missing.out)[red], "2");
  EXPECT_EQ(samples(missing.out)[last], samples(before.out)[last]);
  EXPECT_EQ(missing.err, "WARNING:root:" + logs.string() +
                             ": No such file or directory; the counts are the state's, kept as "
                             "they were until it is back\n");
  EXPECT_EQ(file_text(state), kept);
  // Only read: a state folder that would refuse a new file costs nothing.
  testing::LaunchOptions limited;
  limited.program = QUORVEL_REPORT;
  limited.args = {"--format", "openmetrics", "--state", state};
  limited.out = testing::Stream::pipe();
  limited.err = testing::Stream::file((scratch_.path() / "stderr").string());
  limited.environment = {"TZ=UTC0", "HOME=" + home.string()};
  limited.file_size_limit = 1;
  testing::Child full(limited);
  const std::string published = testing::read_all(full.output());
  EXPECT_EQ(full.wait(), 0) << file_text(scratch_.path() / "stderr");
  EXPECT_EQ(samples(published)[red], "2");
  fs::remove(home);
  fs::rename(away, home);
  const Ran back = refresh();
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(samples(back.out)[red], "2");
}

// A file made after a remembered one was removed, and given its inode
// number, is another file: while it cannot be read, the removed file's
// counts do not stand for it.
TEST_F(Exposition, ANewFileWithARemovedFilesInodeNumberIsNotHeldOver) {
  const std::string relative = "cpu/red/cpu_red_2026-12-15_08:00:10.txt";
  put(relative,
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00", "2026-12-15 08:00:05"}));
  const fs::path path = root() / relative;
  const std::string state = (outside() / "state").string();
  fs::create_directories(outside());
  const auto red = [](const history::TreeCounts& counts) {
    return samples(history::exposition(counts))[pair("quorvel_alerts_total", "cpu", "red")];
  };
  ASSERT_EQ(red(history::count_tree(root().string(), state, INT64_MAX)), "2");
  struct stat removed {};
  ASSERT_EQ(::stat(path.c_str(), &removed), 0);
  // The refresh counts every file as settled: the new file must come at
  // least one tick of the file system's clock later, as a refresh's two
  // seconds make sure of.
  const fs::path probe = outside() / "probe";
  for (struct stat made{}; file_stamp(made).changed <= file_stamp(removed).changed;) {
    std::ofstream(probe) << "x";
    ASSERT_EQ(::stat(probe.c_str(), &made), 0);
  }
  fs::remove(path);
  // New files beside it until one is given the removed file's number.
  std::vector<fs::path> made;
  bool reused = false;
  for (int attempt = 0; attempt < 2000 && !reused; ++attempt) {
    made.push_back(path.parent_path() / (".new-" + std::to_string(attempt)));
    std::ofstream(made.back(), std::ios::binary)
        << entries(Component::cpu, Severity::red, {"2026-12-15 09:00:00"});
    struct stat status {};
    ASSERT_EQ(::stat(made.back().c_str(), &status), 0);
    reused = status.st_ino == removed.st_ino && status.st_dev == removed.st_dev;
  }
  if (reused) fs::rename(made.back(), path);
  for (const fs::path& other : made) fs::remove(other);
  if (!reused) GTEST_SKIP() << "this file system gives no inode number again";
  // The new file, unreadable under its lock, is not taken for the removed
  // one; the removed file's two entries stay counted, as every entry once
  // counted does.
  const history::TreeCounts locked = count_while_locked(relative, state);
  EXPECT_EQ(red(locked), "2");
  EXPECT_EQ(locked.unreadable, 1u);
  EXPECT_EQ(locked.remembered, 0u);
}

}  // namespace
}  // namespace quorvel::history
