// quorvel-report end to end: the real program against small report trees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/components.h"
#include "core/entry_time.h"
#include "support/file_text.h"
#include "support/launch.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::occurrences;

struct Ran {
  int status = -1;  // the exit status, or -1 if it did not exit
  std::string out;
  std::string err;
};

const std::string kUsageStart = "usage: quorvel-report [--root DIR]";

class History : public ::testing::Test {
 protected:
  // Entries of one component and severity at the given times, run together.
  static std::string entries(Component component, Severity severity,
                             const std::vector<std::string>& times) {
    std::string text;
    for (const std::string& time : times) {
      text += time + std::string(kEntrySeparator) + std::string(entry_text(component, severity));
    }
    return text;
  }

  void put(const std::string& relative, const std::string& text) {
    const fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path root() const { return home_.path() / "Desktop/Quorvel/logs"; }

  // Runs the program with HOME at the fixture's home and stdout and stderr
  // on files.
  Ran run(const std::vector<std::string>& args) {
    const fs::path out = scratch_.path() / "out";
    const fs::path err = scratch_.path() / "err";
    testing::LaunchOptions options;
    options.program = QUORVEL_REPORT;
    options.args = args;
    options.out = testing::Stream::file(out.string());
    options.err = testing::Stream::file(err.string());
    options.environment = {"HOME=" + home_.path().string()};
    options.run_as = run_as_;
    testing::Child child(options);
    const int status = child.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, file_text(out), file_text(err)};
  }

  // Every path below the home with its contents and modification time.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(home_.path())) {
      // A link by where it leads; it may lead nowhere.
      if (item.is_symlink()) {
        found[item.path().string()] = "-> " + fs::read_symlink(item.path()).string();
        continue;
      }
      // The clock's count is 128 bits wide in some standard libraries.
      const auto stamp = static_cast<long long>(item.last_write_time().time_since_epoch().count());
      found[item.path().string()] =
          std::to_string(stamp) + (item.is_regular_file() ? file_text(item.path()) : "/");
    }
    return found;
  }

  testing::TempDir home_;
  testing::TempDir scratch_;
  std::optional<uid_t> run_as_;  // a user to run the program as
};

// A small tree: ten seconds of entries, and foreign files beside them.
class SmallTree : public History {
 protected:
  void SetUp() override {
    put("cpu/red/cpu_red_2026-12-15_08:00:10.txt",
        entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00"}));
    put("cpu/green/cpu_green_2026-12-15_08:00:10.txt",
        entries(Component::cpu, Severity::green, {"2026-12-15 08:00:00", "2026-12-15 08:00:05"}));
    put("memory/yellow/memory_yellow_2026-12-15_08:00:10.txt",
        entries(Component::memory, Severity::yellow, {"2026-12-15 08:00:09"}));
    put("network/green/network_green_2026-12-15_08:00:10.txt",
        entries(Component::network, Severity::green, {"2026-12-15 08:00:03"}));
    // Foreign things are skipped without a word.
    put("cpu/red/.DS_Store", std::string("\0\0\0\1Bud1", 8));
    put("cpu/red/notes.txt", "look at this");
    put("cpu/red/cpu_red_2026-12-15_08:00:10.txt~", "backup");
    put("disk/README", "nothing here");
    put("elsewhere/cpu_red_2026-12-15_08:00:10.txt",
        entries(Component::cpu, Severity::red, {"2026-12-15 08:00:01"}));
  }
};

TEST_F(SmallTree, SummaryIsATableAndATimelineOfLettersWhenPiped) {
  const Ran ran = run({});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out,
            "component  severity   entries  first                last\n"
            "cpu        red              1  2026-12-15 08:00:00  2026-12-15 08:00:00\n"
            "cpu        green            2  2026-12-15 08:00:00  2026-12-15 08:00:05\n"
            "memory     yellow           1  2026-12-15 08:00:09  2026-12-15 08:00:09\n"
            "network    green            1  2026-12-15 08:00:03  2026-12-15 08:00:03\n"
            "\n"
            "cpu      R....G....\n"
            "memory   .........Y\n"
            "network  ...G......\n"
            "         2026-12-15 08:00:00 2026-12-15 08:00:09\n");
}

TEST_F(SmallTree, JsonLinesAndCsvListEveryEntryInTimeOrder) {
  const Ran jsonl = run({"--format", "jsonl"});
  EXPECT_EQ(jsonl.status, 0);
  EXPECT_EQ(
      jsonl.out,
      R"({"time":"2026-12-15 08:00:00","component":"cpu","severity":"red","text":"cpu usage exceeds 90%","file":"cpu/red/cpu_red_2026-12-15_08:00:10.txt"})"
      "\n"
      R"({"time":"2026-12-15 08:00:00","component":"cpu","severity":"green","text":"CPU USAGE NORMAL","file":"cpu/green/cpu_green_2026-12-15_08:00:10.txt"})"
      "\n"
      R"({"time":"2026-12-15 08:00:03","component":"network","severity":"green","text":"Network usage normal","file":"network/green/network_green_2026-12-15_08:00:10.txt"})"
      "\n"
      R"({"time":"2026-12-15 08:00:05","component":"cpu","severity":"green","text":"CPU USAGE NORMAL","file":"cpu/green/cpu_green_2026-12-15_08:00:10.txt"})"
      "\n"
      R"({"time":"2026-12-15 08:00:09","component":"memory","severity":"yellow","text":"Memory usage alert: YELLOW","file":"memory/yellow/memory_yellow_2026-12-15_08:00:10.txt"})"
      "\n");
  const Ran csv = run({"--format=csv", "--component", "cpu"});
  EXPECT_EQ(csv.status, 0);
  EXPECT_EQ(csv.out,
            "time,component,severity,text,file\r\n"
            "2026-12-15 08:00:00,cpu,red,cpu usage exceeds "
            "90%,cpu/red/cpu_red_2026-12-15_08:00:10.txt\r\n"
            "2026-12-15 08:00:00,cpu,green,CPU USAGE "
            "NORMAL,cpu/green/cpu_green_2026-12-15_08:00:10.txt\r\n"
            "2026-12-15 08:00:05,cpu,green,CPU USAGE "
            "NORMAL,cpu/green/cpu_green_2026-12-15_08:00:10.txt\r\n");
}

TEST_F(SmallTree, ColourOnlyOnATerminalAndNotWithNoColorOrADumbOne) {
  for (const char* plain : {"", "NO_COLOR=1", "TERM=dumb"}) {
    const bool no_colour = *plain != '\0';
    testing::PtyOptions options;
    options.program = QUORVEL_REPORT;
    options.args = {"--root", root().string()};
    options.unset = {"NO_COLOR"};
    options.environment = {"TERM=xterm"};
    if (no_colour) options.environment.push_back(plain);
    testing::PtySession session(options);
    EXPECT_EQ(session.wait_exit(), 0);
    const std::string& screen = session.screen();
    EXPECT_NE(screen.find("cpu        red"), std::string::npos) << screen;
    if (no_colour) {
      EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
      EXPECT_NE(screen.find("cpu      R....G....\n"), std::string::npos) << screen;
    } else {
      // The monitor's colours; runs of empty cells are dim.
      EXPECT_NE(screen.find("cpu      \x1b[31mR\x1b[0m\x1b[2m....\x1b[0m\x1b[32mG\x1b[0m"),
                std::string::npos)
          << screen;
    }
  }
}

TEST_F(SmallTree, FiltersKeepTheirEdges) {
  put("disk/red/disk_red_2026-12-15_09:00:01.txt",
      entries(Component::disk, Severity::red,
              {"2026-12-14 23:59:59", "2026-12-15 08:59:59", "2026-12-15 09:00:00"}));
  const auto times = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all{"--format", "csv", "--component", "disk"};
    all.insert(all.end(), args.begin(), args.end());
    const Ran ran = run(all);
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::string found;
    for (std::size_t at = ran.out.find("\r\n"); at + 2 < ran.out.size();
         at = ran.out.find("\r\n", at + 2)) {
      found += ran.out.substr(at + 2, 19) + ";";
    }
    return found;
  };
  EXPECT_EQ(times({"--since", "2026-12-15"}), "2026-12-15 08:59:59;2026-12-15 09:00:00;");
  EXPECT_EQ(times({"--until", "2026-12-15"}), "2026-12-14 23:59:59;");
  EXPECT_EQ(times({"--since", "2026-12-15 09:00"}), "2026-12-15 09:00:00;");
  EXPECT_EQ(times({"--until", "2026-12-15 09:00:00"}), "2026-12-14 23:59:59;2026-12-15 08:59:59;");
  EXPECT_EQ(times({"--since", "2026-12-15 08:59:59", "--until", "2026-12-15 08:59:59"}), "");
  EXPECT_EQ(times({"--severity", "green"}), "");

  const Ran picked = run({"--format", "jsonl", "--component", "network", "--component", "cpu",
                          "--severity", "green", "--severity", "green"});
  EXPECT_EQ(occurrences(picked.out, "\n"), 3);
  EXPECT_EQ(occurrences(picked.out, R"("severity":"green")"), 3);
  EXPECT_EQ(occurrences(picked.out, R"("component":"memory")"), 0);
}

TEST_F(SmallTree, ReadingChangesNothingInTheTree) {
  const auto before = snapshot();
  for (const char* format : {"summary", "jsonl", "csv"}) {
    EXPECT_EQ(run({"--format", format, "--svg", (scratch_.path() / "t.svg").string()}).status, 0);
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(History, MalformedFilesKeepTheirWholeEntriesAndNameTheFirstFault) {
  // One entry is 46 bytes.
  const std::string good = entries(Component::disk, Severity::yellow, {"2026-12-15 08:00:00"});
  struct Case {
    const char* name;
    std::string relative;
    std::string text;
    std::size_t offset;
    int whole;  // entries before the fault
  };
  const Case cases[] = {
      {"wrong words", "disk/yellow/disk_yellow_2026-12-15_08:00:10.txt",
       good + entries(Component::disk, Severity::red, {"2026-12-15 08:00:01"}), 46, 1},
      {"month 13", "disk/yellow/disk_yellow_2026-12-15_08:00:10.txt",
       good + good + entries(Component::disk, Severity::yellow, {"2026-13-15 08:00:01"}), 92, 2},
      {"99:99:99", "disk/yellow/disk_yellow_2026-12-15_08:00:10.txt",
       entries(Component::disk, Severity::yellow, {"2026-12-15 99:99:99"}), 0, 0},
      {"cut off", "disk/yellow/disk_yellow_2026-12-15_08:00:10.txt", good + good.substr(0, 30), 46,
       1},
      {"name and folder disagree", "disk/yellow/disk_red_2026-12-15_08:00:10.txt", good, 0, 0},
  };
  put("cpu/green/cpu_green_2026-12-15_08:00:10.txt",
      entries(Component::cpu, Severity::green, {"2026-12-15 08:00:00"}));
  for (const Case& c : cases) {
    put(c.relative, c.text);
    const Ran ran = run({"--format", "jsonl"});
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(ran.err, "ERROR:root:" + (root() / c.relative).string() +
                           ": malformed entry at byte " + std::to_string(c.offset) + "\n")
        << c.name;
    EXPECT_EQ(occurrences(ran.out, R"("component":"disk")"), c.whole) << c.name;
    EXPECT_EQ(occurrences(ran.out, R"("component":"cpu")"), 1) << c.name;  // still read
    fs::remove(root() / c.relative);
  }
}

TEST_F(SmallTree, UnreadableFileIsReportedAfterEverythingElse) {
  // Root reads every file, so the unreadable one is a link to itself.
  const fs::path loop = root() / "memory/green/memory_green_2026-12-15_08:00:10.txt";
  fs::create_directories(loop.parent_path());
  fs::create_symlink(loop.filename(), loop);
  const Ran ran = run({"--format", "jsonl"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(occurrences(ran.out, "\n"), 5);  // the other files are still read
  EXPECT_EQ(ran.err, "ERROR:root:" + loop.string() + ": Too many levels of symbolic links\n");
}

TEST_F(History, EmptyTreeHasNoEntriesAndAMissingRootIsAnError) {
  fs::create_directories(root() / "cpu/red");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"summary", "no alert entries\n"},
      {"jsonl", ""},
      {"csv", "time,component,severity,text,file\r\n"}};
  for (const auto& [format, out] : expected) {
    const Ran ran = run({"--format", format});
    EXPECT_EQ(ran.status, 0) << format;
    EXPECT_EQ(ran.out, out) << format;
    EXPECT_EQ(ran.err, "") << format;
  }
  const fs::path missing = scratch_.path() / "no-such-root";
  const Ran ran = run({"--root", missing.string()});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "ERROR:root:" + missing.string() + ": No such file or directory\n");
}

// Before the first save the default root does not exist: that is news, not
// a failure; the exports stay well-formed and the note goes beside them.
TEST_F(History, BeforeAnySessionTheDefaultRootIsNewsNotAnError) {
  const std::string note = "no reports yet: quorvel saves them in " + root().string() +
                           " when a monitoring run ends with Ctrl+C\n";
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"summary", note, ""},
      {"jsonl", "", note},
      {"csv", "time,component,severity,text,file\r\n", note}};
  for (const auto& [format, out, err] : expected) {
    const Ran ran = run({"--format", format});
    EXPECT_EQ(ran.status, 0) << format;
    EXPECT_EQ(ran.out, out) << format;
    EXPECT_EQ(ran.err, err) << format;
  }
  EXPECT_FALSE(fs::exists(root())) << "reading made the tree";

  // A picture where the tree will be, or where a folder above it will be
  // made, is still refused, before and after the home's Desktop is made.
  const fs::path quorvel = root().parent_path();
  for (const bool desktop : {false, true}) {
    if (desktop) fs::create_directories(quorvel.parent_path());
    for (const fs::path& picture :
         {root(), root() / "cpu/red/x.svg", quorvel, quorvel.parent_path(), quorvel / "."}) {
      if (desktop && picture == quorvel.parent_path()) continue;  // a folder now
      const Ran ran = run({"--svg", picture.string()});
      EXPECT_EQ(ran.status, 2) << picture;
      EXPECT_TRUE(ran.err.starts_with("quorvel-report: --svg: " + picture.string() + " "))
          << ran.err;
      EXPECT_TRUE(ran.err.ends_with(root().string() + "\n")) << ran.err;
    }
    EXPECT_FALSE(fs::exists(quorvel)) << "a picture took the tree's place";
  }
  // A dangling link at the root is no promise of reports: a save fails there.
  fs::create_directories(root().parent_path());
  fs::create_symlink(scratch_.path() / "gone", root());
  const Ran dangling = run({});
  EXPECT_EQ(dangling.status, 1);
  EXPECT_EQ(dangling.err, "ERROR:root:" + root().string() + ": No such file or directory\n");
}

TEST_F(History, UsageErrorsSayWhyAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {{"--colour"}, "unknown option: --colour"},
      // There are no short options: the whole word is named, not the word
      // before it, whatever bytes it holds (a pasted en dash, an accent).
      {{"--root", "edge", "-xy"}, "unknown option: -xy"},
      {{"-\u2013since", "2026-12-15"}, "unknown option: -\u2013since"},
      {{"t1", "-\u2013since"}, "unknown option: -\u2013since"},
      {{"-\u00e9"}, "unknown option: -\u00e9"},
      {{"-"}, "unexpected argument: -"},
      {{"--s", "x"}, "ambiguous option: --s (--since, --severity, --svg, --state)"},
      {{"--svg"}, "missing argument: --svg"},
      {{"--since", "2026-12-15T08:00"}, "not a time: 2026-12-15T08:00"},
      {{"--until", "2026-02-30"}, "not a time: 2026-02-30"},
      {{"--component", "gpu"}, "not a component: gpu"},
      {{"--severity", "orange"}, "not a severity: orange"},
      {{"--format", "xml"}, "not a format: xml"},
      {{"--lock-wait", "3601"}, "--lock-wait: not 0 to 3600 seconds: 3601"},
      {{"--lock-wait", "1.5"}, "--lock-wait: not 0 to 3600 seconds: 1.5"},
      {{"--lock-wait", "-1"}, "--lock-wait: not 0 to 3600 seconds: -1"},
      {{"--lock-wait="}, "--lock-wait: not 0 to 3600 seconds: "},
      {{"--time-limit", "3601"}, "--time-limit: not 0 to 3600 seconds: 3601"},
      {{"--format", "openmetrics", "--time-limit", "5"},
       "--time-limit goes with --state only: without one, nothing read could be kept"},
      {{"--root"}, "missing argument: --root"},
      {{"today"}, "unexpected argument: today"},
  };
  for (const Case& c : cases) {
    const Ran ran = run(c.args);
    EXPECT_EQ(ran.status, 2) << c.reason;
    EXPECT_EQ(ran.out, "") << c.reason;
    EXPECT_EQ(ran.err, "quorvel-report: " + std::string(c.reason) + "\n" +
                           ran.err.substr(ran.err.find('\n') + 1));
    EXPECT_TRUE(ran.err.substr(ran.err.find('\n') + 1).starts_with(kUsageStart)) << ran.err;
  }
  const Ran help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(kUsageStart)) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST_F(History, PictureHasOneLanePerComponentAndMarksBoundedByItsWidth) {
  // A day of entries, one a minute: far more than the picture has room for.
  std::string red_entries;
  std::string green_entries;
  for (int minute = 0; minute < 24 * 60; ++minute) {
    char time[32];
    std::snprintf(time, sizeof time, "2026-12-15 %02d:%02d:00", minute / 60, minute % 60);
    (minute % 97 == 0 ? red_entries : green_entries) +=
        entries(Component::memory, minute % 97 == 0 ? Severity::red : Severity::green, {time});
  }
  put("memory/red/memory_red_2026-12-16_00:00:00.txt", red_entries);
  put("memory/green/memory_green_2026-12-16_00:00:00.txt", green_entries);
  const fs::path picture = scratch_.path() / "history.svg";
  const Ran ran = run({"--svg", picture.string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  const std::string svg = file_text(picture);
  EXPECT_TRUE(svg.starts_with("<?xml")) << svg;
  EXPECT_EQ(occurrences(svg, ">memory</text>"), 1);
  EXPECT_EQ(occurrences(svg, ">cpu</text>"), 0);
  const int marks = occurrences(svg, "<title>");
  EXPECT_LE(marks, 960 / 4);
  // Each red minute wins its slice, and the green slices between two red
  // ones are one mark; the legend has one swatch of each colour.
  const int red = occurrences(svg, "<rect class=\"red\" x=") - 1;
  const int green = occurrences(svg, "<rect class=\"green\" x=") - 1;
  EXPECT_EQ(red, 15);
  EXPECT_EQ(green, 15);
  EXPECT_EQ(red + green, marks);
  EXPECT_NE(svg.find("<title>2026-12-15 00:00:00 to "), std::string::npos) << svg.substr(0, 2000);
}

// Report-named things that cannot be read are problems, one line each;
// what can be read is still reported.
TEST_F(SmallTree, ReportNamedThingsThatCannotBeReadAreProblems) {
  const std::string prefix = root().string() + "/";
  put("cpu/red/cpu_red_2026-12-15_08:00:11.txt/inside", "a folder with a report's name");
  put("cpu/red/cpu_red_2026-02-30_08:00:00.txt", "");
  put("cpu/red/cpu_red_2026-12-15_24:00:00.txt", "");
  ASSERT_EQ(::mkfifo((prefix + "cpu/green/cpu_green_2026-12-15_08:00:12.txt").c_str(), 0644), 0);
  fs::create_symlink("/dev/null", root() / "memory/yellow/memory_yellow_2026-12-15_08:00:12.txt");
  fs::remove_all(root() / "disk");
  put("disk", "a component folder that is a file");
  fs::create_directories(root() / "network");
  fs::create_symlink(root() / "nowhere", root() / "network/red");
  const Ran ran = run({"--format", "csv"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(occurrences(ran.out, "\r\n"), 1 + 5) << ran.out;  // every readable entry
  const std::vector<std::string> expected = {
      "cpu/red/cpu_red_2026-02-30_08:00:00.txt: no such time in the name",
      "cpu/red/cpu_red_2026-12-15_08:00:11.txt: not a regular file",
      "cpu/red/cpu_red_2026-12-15_24:00:00.txt: no such time in the name",
      "cpu/green/cpu_green_2026-12-15_08:00:12.txt: not a regular file",
      "memory/yellow/memory_yellow_2026-12-15_08:00:12.txt: not a regular file",
      "disk: Not a directory",
      "network/red: No such file or directory",
  };
  std::string wanted;
  for (const std::string& line : expected) wanted += "ERROR:root:" + prefix + line + "\n";
  EXPECT_EQ(ran.err, wanted);
}

// ---- Concurrent saves and reads ----

// A writer holding the file's lock appends each entry in two halves; the
// reader, run over and over meanwhile, never meets half an entry.
TEST_F(History, ReadsWaitForASaveInProgress) {
  const fs::path file = root() / "memory/red/memory_red_2026-12-15_09:00:00.txt";
  put("memory/red/memory_red_2026-12-15_09:00:00.txt", "");
  const std::string entry = entries(Component::memory, Severity::red, {"2026-12-15 08:59:00"});
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    for (int save = 0; save < 40; ++save) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) break;
      const std::size_t half = entry.size() / 2;
      (void)!::write(fd, entry.data(), half);
      ::usleep(20 * 1000);  // widens the window in which a reader could look
      (void)!::write(fd, entry.data() + half, entry.size() - half);
      ::close(fd);
      ::usleep(20 * 1000);  // a reader can take the lock between two saves
    }
    writing = false;
  });
  int runs = 0;
  int seen = 0;
  while (writing) {
    const Ran ran = run({"--format", "csv"});
    ++runs;
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    const int count = occurrences(ran.out, "\r\n") - 1;
    EXPECT_GE(count, seen);
    seen = count;
  }
  writer.join();
  EXPECT_GT(runs, 1);
  EXPECT_EQ(occurrences(run({"--format", "csv"}).out, "\r\n") - 1, 40);
}

TEST_F(History, FileLockedForLongIsAProblem) {
  put("cpu/red/cpu_red_2026-12-15_09:00:00.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 08:59:00"}));
  const fs::path file = root() / "cpu/red/cpu_red_2026-12-15_09:00:00.txt";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const Ran ran = run({});
  ::close(fd);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "ERROR:root:" + file.string() + ": locked by another process\n");
}

// ---- Runs drawn unbroken ----

// Two 20-second runs, 20 seconds apart, an entry every 2 seconds; the second
// turns from yellow to red half-way.
class TwoRuns : public History {
 protected:
  void SetUp() override {
    std::vector<std::string> red;
    std::vector<std::string> yellow;
    for (int second = 0; second < 60; second += 2) {
      if (second >= 20 && second < 40) continue;
      char time[32];
      std::snprintf(time, sizeof time, "2026-12-15 10:00:%02d", second);
      (second >= 40 && second < 50 ? yellow : red).push_back(time);
    }
    put("cpu/red/cpu_red_2026-12-15_10:01:00.txt", entries(Component::cpu, Severity::red, red));
    put("cpu/yellow/cpu_yellow_2026-12-15_10:01:00.txt",
        entries(Component::cpu, Severity::yellow, yellow));
  }
};

TEST_F(TwoRuns, TimelineShowsTwoBarsAndTheChangeWhereItHappens) {
  const Ran ran = run({});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // One cell a second: the run's holes are filled, the gap is not.
  const std::string strip = "cpu      " + std::string(19, 'R') + std::string(21, '.') +
                            std::string(10, 'Y') + std::string(9, 'R') + "\n";
  EXPECT_NE(ran.out.find(strip), std::string::npos) << ran.out;
}

TEST_F(TwoRuns, PictureShowsOneMarkPerStretch) {
  const fs::path picture = scratch_.path() / "runs.svg";
  const Ran ran = run({"--svg", picture.string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  const std::string svg = file_text(picture);
  // Less the legend's swatch of each colour.
  EXPECT_EQ(occurrences(svg, "<rect class=\"red\" x=") - 1, 2) << svg;
  EXPECT_EQ(occurrences(svg, "<rect class=\"yellow\" x=") - 1, 1) << svg;
  // The counts stay exact: the first bar holds the first run's 10 entries.
  EXPECT_NE(svg.find("<title>2026-12-15 10:00:00 to 2026-12-15 10:00:18&#10;red: 10&#10;"
                     "yellow: 0&#10;green: 0</title>"),
            std::string::npos)
      << svg;
  // The axis uses the marks' scale: 59 seconds over 840 units from x = 90,
  // so the middle tick, 10:00:30, stands at 90 + 840 * 30 / 59.
  EXPECT_NE(svg.find("x=\"517.1\" y=\"126\" text-anchor=\"middle\">10:00:30</text>"),
            std::string::npos)
      << svg;
}

// ---- The picture's path ----

TEST_F(SmallTree, PictureInsideTheReportTreeIsRefused) {
  const std::map<std::string, std::string> before = snapshot();
  fs::create_directories(scratch_.path() / "elsewhere");
  fs::create_directory_symlink(root() / "cpu", scratch_.path() / "into-the-tree");
  for (const std::string& path :
       {(root() / "cpu/red/cpu_red_2026-12-15_08:00:10.txt").string(),
        (root() / "memory/red/pic.svg").string(),
        (scratch_.path() / "elsewhere/../../" /
         root().lexically_relative(scratch_.path().parent_path()) / "x.svg")
            .string(),
        (scratch_.path() / "into-the-tree/red/pic.svg").string()}) {
    const Ran ran = run({"--svg", path});
    EXPECT_EQ(ran.status, 2) << path;
    EXPECT_TRUE(ran.err.starts_with("quorvel-report: --svg: " + path + " lies inside")) << ran.err;
  }
  fs::remove(scratch_.path() / "into-the-tree");
  fs::remove(scratch_.path() / "elsewhere");
  EXPECT_EQ(snapshot(), before);
  // Beside the tree it is written, whole, with nothing left behind.
  const Ran ran = run({"--svg", (scratch_.path() / "pic.svg").string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(file_text(scratch_.path() / "pic.svg").ends_with("</svg>\n"));
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_.path()), {}), 3);  // out, err, pic.svg
}

// What stands at the picture's path decides how it is written: a regular
// file or a free name is replaced whole, through its links; a FIFO or a
// character device is written through; anything else is refused. Nothing
// that is not a regular file is ever replaced.
TEST_F(SmallTree, OutputTargetsAreWrittenByWhatTheyAre) {
  const fs::path www = scratch_.path() / "www";
  fs::create_directories(www);
  struct Case {
    const char* name;
    std::function<fs::path()> plant;  // returns the path given to --svg
    int status;
    std::function<void(const fs::path&)> check;
  };
  const auto holds_picture = [](const fs::path& file) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
    EXPECT_TRUE(file_text(file).ends_with("</svg>\n")) << file;
  };
  const Case cases[] = {
      {"a regular file",
       [&] {
         std::ofstream(www / "old.svg") << "old";
         return www / "old.svg";
       },
       0, holds_picture},
      {"nothing", [&] { return www / "new.svg"; }, 0, holds_picture},
      {"a link to a file",
       [&] {
         std::ofstream(www / "pic.svg") << "old";
         fs::create_symlink("pic.svg", www / "link.svg");
         return www / "link.svg";
       },
       0,
       [&](const fs::path& link) {
         EXPECT_TRUE(fs::is_symlink(link));  // the link stays, its target is new
         holds_picture(www / "pic.svg");
       }},
      {"a dangling link",
       [&] {
         fs::create_symlink("later.svg", www / "dangling.svg");
         return www / "dangling.svg";
       },
       0,
       [&](const fs::path& link) {
         EXPECT_TRUE(fs::is_symlink(link));
         holds_picture(www / "later.svg");
       }},
      {"a folder", [&] { return fs::path(www); }, 2,
       [&](const fs::path& folder) { EXPECT_TRUE(fs::is_directory(folder)); }},
      // The longest name a folder takes: a temporary name made by adding
      // to it would be too long.
      {"a name of 254 bytes", [&] { return www / (std::string(250, 'a') + ".svg"); }, 0,
       holds_picture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.plant();
    const Ran ran = run({"--svg", path.string()});
    EXPECT_EQ(ran.status, c.status) << ran.err;
    c.check(path);
  }
  // Nothing but the pictures and what was planted: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(www), {}), 7);
}

TEST_F(SmallTree, PictureThroughAFifoOrADeviceReplacesNothing) {
  // A FIFO with a reader gets the picture; it stays a FIFO.
  const fs::path fifo = scratch_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string read_back;
  std::thread reader([&] { read_back = file_text(fifo); });
  const Ran through = run({"--svg", fifo.string()});
  reader.join();
  EXPECT_EQ(through.status, 0) << through.err;
  EXPECT_TRUE(read_back.ends_with("</svg>\n"));
  EXPECT_TRUE(fs::is_fifo(fifo));
  // "-" and /dev/stdout send it down standard output, after the summary.
  for (const char* standard : {"-", "/dev/stdout"}) {
    const Ran ran = run({"--svg", standard});
    EXPECT_EQ(ran.status, 0) << standard << ran.err;
    EXPECT_TRUE(ran.out.starts_with("component  severity")) << ran.out;
    EXPECT_TRUE(ran.out.ends_with("</svg>\n")) << ran.out;
  }
  EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
  // A character device of our own making (only root may make one).
  if (::geteuid() != 0) GTEST_SKIP() << "making a character device needs root";
  struct stat system_null {};
  ASSERT_EQ(::stat("/dev/null", &system_null), 0);
  const fs::path null = scratch_.path() / "null";
  ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, system_null.st_rdev), 0);
  const Ran device = run({"--svg", null.string()});
  EXPECT_EQ(device.status, 0) << device.err;
  EXPECT_TRUE(fs::is_character_file(null));
}

// A component folder that is a link to elsewhere is read, so it is part of
// the tree: neither a picture in it nor one over a report there is allowed.
TEST_F(SmallTree, PictureThroughALinkedComponentFolderIsRefused) {
  const fs::path elsewhere = scratch_.path() / "disk-elsewhere";
  fs::create_directories(elsewhere / "red");
  const std::string report = "disk_red_2026-12-15_08:00:10.txt";
  std::ofstream(elsewhere / "red" / report)
      << entries(Component::disk, Severity::red, {"2026-12-15 08:00:02"});
  fs::remove_all(root() / "disk");
  fs::create_directory_symlink(elsewhere, root() / "disk");
  const std::string kept = file_text(elsewhere / "red" / report);
  for (const fs::path& path : {root() / "disk/red/pic.svg", elsewhere / "red" / report}) {
    const Ran ran = run({"--svg", path.string()});
    EXPECT_EQ(ran.status, 2) << path;
    EXPECT_NE(ran.err.find("lies inside the report tree"), std::string::npos) << ran.err;
  }
  EXPECT_EQ(file_text(elsewhere / "red" / report), kept);
  EXPECT_FALSE(fs::exists(elsewhere / "red/pic.svg"));
}

// A report name may lead out of the tree: a link to a file elsewhere, one
// to nothing yet, a second (hard) name of a file. A picture over any name
// of what a report name is or leads to would change what the tree reads,
// so each is refused before anything is read.
TEST_F(SmallTree, PictureOverAnyNameOfAReportIsRefused) {
  const fs::path outside = scratch_.path() / "outside";
  fs::create_directories(outside);
  const std::string red = entries(Component::disk, Severity::red, {"2026-12-15 08:00:02"});
  std::ofstream(outside / "target.txt") << red;
  fs::create_directories(root() / "disk/red");
  fs::create_symlink(outside / "target.txt", root() / "disk/red/disk_red_2026-12-15_08:00:10.txt");
  fs::create_symlink(outside / "later.txt", root() / "disk/red/disk_red_2026-12-15_08:00:11.txt");
  fs::create_hard_link(root() / "cpu/red/cpu_red_2026-12-15_08:00:10.txt", outside / "hard.txt");
  fs::create_symlink("target.txt", outside / "link.svg");
  const std::map<std::string, std::string> before = snapshot();
  const std::string hard = file_text(outside / "hard.txt");
  for (const fs::path& path : {root() / "disk/red/disk_red_2026-12-15_08:00:10.txt",
                               outside / "target.txt", outside / "link.svg", outside / "hard.txt",
                               outside / "later.txt", outside / "../outside/later.txt"}) {
    const Ran ran = run({"--svg", path.string()});
    EXPECT_EQ(ran.status, 2) << path;
    EXPECT_EQ(ran.out, "") << path;
    EXPECT_TRUE(ran.err.starts_with("quorvel-report: --svg: " + path.string())) << ran.err;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(file_text(outside / "target.txt"), red);
  EXPECT_EQ(file_text(outside / "hard.txt"), hard);
  EXPECT_FALSE(fs::exists(outside / "later.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 3);  // nothing left behind
}

// A file that stands at the picture's path is replaced only when the user
// may write it, as the shell's `>` asks, and keeps its mode; one the user
// may not write is an output failure with the system's reason.
TEST_F(SmallTree, PictureReplacesOnlyAWritableFileAndKeepsItsMode) {
  const fs::path www = scratch_.path() / "www";
  fs::create_directories(www);
  if (::geteuid() == 0) {
    // Root may write any file: the program runs as nobody, who owns the
    // folder and its files and may read the tree.
    ASSERT_NE(::getpwuid(65534), nullptr) << "no user nobody";
    run_as_ = 65534;
    for (const fs::path& folder : {home_.path(), scratch_.path()}) {
      fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec,
                      fs::perm_options::add);
    }
    ASSERT_EQ(::chown(www.c_str(), 65534, 65534), 0);
  }
  struct Case {
    const char* name;
    fs::perms mode;
    bool replaced;
  };
  const Case cases[] = {
      {"mine.svg", fs::perms(0640), true},
      {"shared.svg", fs::perms(0664), true},
      {"read-only.svg", fs::perms(0444), false},
      {"closed.svg", fs::perms(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = www / c.name;
    std::ofstream(file) << "old";
    if (run_as_) {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    fs::permissions(file, c.mode);
    const Ran ran = run({"--svg", file.string()});
    ASSERT_NE(ran.status, 126) << "could not become nobody";
    EXPECT_EQ(ran.status, c.replaced ? 0 : 1);
    EXPECT_EQ(ran.err, c.replaced ? "" : "ERROR:root:" + file.string() + ": Permission denied\n");
    EXPECT_TRUE(ran.out.starts_with("component  severity")) << ran.out;
    EXPECT_EQ(fs::status(file).permissions(), c.mode);
    fs::permissions(file, fs::perms::owner_read, fs::perm_options::add);
    EXPECT_EQ(file_text(file).ends_with("</svg>\n"), c.replaced);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(www), {}), 4);  // no temporary files
}

// A folder may refuse a new name where the file that stands there takes a
// write: one the user may not write, or a sticky one (/tmp) and a file of
// another user. The shell's `>` writes such a file in place, and so does
// the picture: the file keeps its inode, owner and hard links.
TEST_F(SmallTree, PictureGoesIntoAWritableFileInPlaceWhenItsFolderRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  // The program runs as nobody, who may read the tree.
  ASSERT_NE(::getpwuid(65534), nullptr) << "no user nobody";
  run_as_ = 65534;
  for (const fs::path& folder : {home_.path(), scratch_.path()}) {
    fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  struct Case {
    const char* name;
    uid_t folder_owner;
    fs::perms folder_mode;
    uid_t file_owner;
    fs::perms file_mode;
  };
  const Case cases[] = {
      {"read-only folder", 65534, fs::perms(0555), 65534, fs::perms(0644)},
      {"sticky folder, another user's file", 0, fs::perms(01777), 0, fs::perms(0666)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = scratch_.path() / "folder";
    const fs::path file = folder / "pic.svg";
    const fs::path other_name = scratch_.path() / "other-name.svg";
    fs::create_directories(folder);
    std::ofstream(file) << "old";
    fs::create_hard_link(file, other_name);
    ASSERT_EQ(::chown(file.c_str(), c.file_owner, c.file_owner), 0);
    fs::permissions(file, c.file_mode);
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    fs::permissions(folder, c.folder_mode);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const Ran ran = run({"--svg", file.string()});
    ASSERT_NE(ran.status, 126) << "could not become nobody";
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, c.file_owner);
    EXPECT_EQ(after.st_nlink, 2U);
    EXPECT_EQ(after.st_mode & 07777, static_cast<mode_t>(c.file_mode));
    EXPECT_TRUE(file_text(other_name).ends_with("</svg>\n"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);  // no temporary file
    fs::remove_all(folder);
    fs::remove(other_name);
  }
}

TEST_F(History, PictureOfNoEntryAndOfOneEntry) {
  fs::create_directories(root());
  const fs::path picture = scratch_.path() / "pic.svg";
  EXPECT_EQ(run({"--svg", picture.string()}).status, 0);
  EXPECT_NE(file_text(picture).find(">no alert entries</text>"), std::string::npos);
  put("cpu/red/cpu_red_2026-12-15_08:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:00"}));
  EXPECT_EQ(run({"--svg", picture.string()}).status, 0);
  const std::string svg = file_text(picture);
  // The span's two ends: the first label starts at the left edge, the last
  // ends at the right one, whole.
  EXPECT_NE(svg.find("text-anchor=\"start\">2026-12-15</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("text-anchor=\"end\">2026-12-15</text>"), std::string::npos) << svg;
  EXPECT_EQ(svg.find("text-anchor=\"middle\""), std::string::npos) << svg;
}

// A file whose clock stepped back part-way: the export is in time order all
// the same, ties by component, severity, file and place, exactly as a sort
// of every entry would put them.
TEST_F(History, ExportsMergeFilesWhoseClockSteppedBack) {
  const std::vector<std::string> red = {"2026-12-15 08:00:05", "2026-12-15 08:00:06",
                                        "2026-12-15 08:00:01", "2026-12-15 08:00:02",
                                        "2026-12-15 08:00:09", "2026-12-15 08:00:03"};
  const std::vector<std::string> green = {"2026-12-15 08:00:02", "2026-12-15 08:00:06",
                                          "2026-12-15 08:00:04"};
  put("memory/red/memory_red_2026-12-15_08:00:10.txt",
      entries(Component::memory, Severity::red, red));
  put("memory/green/memory_green_2026-12-15_08:00:10.txt",
      entries(Component::memory, Severity::green, green));
  put("cpu/red/cpu_red_2026-12-15_08:00:10.txt",
      entries(Component::cpu, Severity::red, {"2026-12-15 08:00:06"}));
  // What a sort gives: time, component, severity, then place.
  std::vector<std::tuple<std::string, int, int, std::string>> all;
  all.reserve(red.size() + green.size() + 1);
  for (const std::string& time : red) all.emplace_back(time, 1, 0, "memory,red");
  for (const std::string& time : green) all.emplace_back(time, 1, 2, "memory,green");
  all.emplace_back("2026-12-15 08:00:06", 0, 0, "cpu,red");
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
           std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
  });
  std::string expected = "time,component,severity,text,file\r\n";
  for (const auto& [time, component, severity, names] : all) {
    const Component c = kComponents[static_cast<std::size_t>(component)];
    const Severity v = kSeverities[static_cast<std::size_t>(severity)];
    const std::string name = std::string(component_name(c)) + "/" + std::string(severity_name(v)) +
                             "/" + std::string(component_name(c)) + "_" +
                             std::string(severity_name(v)) + "_2026-12-15_08:00:10.txt";
    expected += time + "," + names + "," + std::string(entry_text(c, v)) + "," + name + "\r\n";
  }
  const Ran ran = run({"--format", "csv"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, expected);
}

// A file changed between the exports' two readings is found out, whatever
// the change: cut short, another file at its name, the same size with its
// times out of order. It gives "changed while being read" and status 1,
// and the output stays in time order. An entry appended by a save is not a
// change; it waits for the next run. The change is made while the second
// reading is held up by a full pipe, before it reaches the later file.
TEST_F(History, AFileChangedBetweenTheTwoReadingsIsAProblem) {
  const auto clock = [](const char* day, int second) {
    char text[32];
    std::snprintf(text, sizeof text, "%s %02d:%02d:%02d", day, second / 3600, second / 60 % 60,
                  second % 60);
    return std::string(text);
  };
  std::vector<std::string> early(3000);
  for (int i = 0; i < 3000; ++i) early[static_cast<std::size_t>(i)] = clock("2025-12-15", i);
  std::vector<std::string> late(10);
  for (int i = 0; i < 10; ++i)
    late[static_cast<std::size_t>(i)] = clock("2025-12-16", 8 * 3600 + i);
  const std::string later_name = "memory/red/memory_red_2025-12-16_08:00:00.txt";
  const fs::path later = root() / later_name;
  const auto later_text = [&](const std::vector<std::string>& times) {
    return entries(Component::memory, Severity::red, times);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    bool found;
  };
  const Case cases[] = {
      {"unchanged", [] {}, false},
      {"appended", [&] { std::ofstream(later, std::ios::app) << later_text({late.back()}); },
       false},
      {"cut short", [&] { fs::resize_file(later, fs::file_size(later) / 2); }, true},
      {"another file",
       [&] {
         std::ofstream(later.string() + ".new") << later_text(late);
         fs::rename(later.string() + ".new", later);
       },
       true},
      {"the same size, out of order",
       [&] {
         std::vector<std::string> swapped = late;
         std::swap(swapped[3], swapped[6]);
         std::ofstream(later) << later_text(swapped);
       },
       true},
      {"the same size, reversed",
       [&] {
         std::ofstream(later) << later_text({late.rbegin(), late.rend()});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("cpu/red/cpu_red_2025-12-15_09:00:00.txt", entries(Component::cpu, Severity::red, early));
    put(later_name, later_text(late));
    testing::LaunchOptions options;
    options.program = QUORVEL_REPORT;
    options.args = {"--format", "jsonl"};
    options.out = testing::Stream::pipe();
    options.err = testing::Stream::file((scratch_.path() / "err").string());
    options.environment = {"HOME=" + home_.path().string()};
    testing::Child child(options);
    // Output has begun: the first reading is over, and the second waits
    // on the pipe long before it comes to the later file.
    char first = 0;
    ASSERT_EQ(::read(child.output(), &first, 1), 1);
    c.change();
    const std::string out = first + testing::read_all(child.output());
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.found ? 1 : 0)) << status;
    EXPECT_EQ(file_text(scratch_.path() / "err"),
              c.found ? "ERROR:root:" + later.string() + ": changed while being read\n" : "");
    std::string previous;
    std::size_t lines = 0;
    for (std::size_t at = out.find("\"time\":\""); at != std::string::npos;
         at = out.find("\"time\":\"", at + 1)) {
      const std::string time = out.substr(at + 8, 19);
      EXPECT_LE(previous, time);
      previous = time;
      ++lines;
    }
    EXPECT_GE(lines, early.size());
    if (!c.found) {
      EXPECT_EQ(lines, early.size() + late.size());
    }
  }
}

// The first failed write ends the export, with its own reason.
TEST_F(SmallTree, AFullOutputEndsTheExportWithItsOwnReason) {
  testing::LaunchOptions options;
  options.program = QUORVEL_REPORT;
  options.args = {"--format", "jsonl"};
  options.out = testing::Stream::file("/dev/full");
  options.err = testing::Stream::file((scratch_.path() / "err").string());
  options.environment = {"HOME=" + home_.path().string()};
  const int status = testing::Child(options).wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(file_text(scratch_.path() / "err"), "ERROR:root:stdout: No space left on device\n");
}

// A reader that leaves early (`quorvel-report --format jsonl | head`) ends
// the run by SIGPIPE, quietly, as it ends the standard tools; the picture
// is still written first. A parent that set SIGPIPE aside gets the failed
// write as an error instead, as the standard tools give it then.
TEST_F(SmallTree, AClosedPipeEndsTheRunBySigpipeUnlessSetAside) {
  struct Case {
    const char* name;
    void (*disposition)(int);
    bool killed;
    const char* err;
  };
  const Case cases[] = {
      {"default", SIG_DFL, true, ""},
      {"set aside", SIG_IGN, false, "ERROR:root:stdout: Broken pipe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path picture = scratch_.path() / "pic.svg";
    fs::remove(picture);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);  // the reader has gone before the first line
    testing::LaunchOptions options;
    options.program = QUORVEL_REPORT;
    options.args = {"--format", "jsonl", "--svg", picture.string()};
    options.out = testing::Stream::descriptor(ends[1]);
    options.err = testing::Stream::file((scratch_.path() / "err").string());
    options.environment = {"HOME=" + home_.path().string()};
    options.prepare = [disposition = c.disposition] { std::signal(SIGPIPE, disposition); };
    testing::Child child(options);
    ::close(ends[1]);
    const int status = child.wait();
    if (c.killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
    EXPECT_EQ(file_text(scratch_.path() / "err"), c.err);
    EXPECT_TRUE(file_text(picture).ends_with("</svg>\n"));
  }
}

// ---- Odd roots, times and outputs ----

TEST_F(SmallTree, LeapSecondIsAnEntryTimeAndANameTime) {
  put("disk/red/disk_red_2016-12-31_23:59:60.txt",
      entries(Component::disk, Severity::red, {"2016-12-31 23:59:60"}));
  const Ran ran = run({"--component", "disk"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("disk       red              1"), std::string::npos) << ran.out;
  // The last one the format can hold is never exported as the year 10000.
  put("disk/green/disk_green_9999-12-31_23:59:60.txt",
      entries(Component::disk, Severity::green, {"9999-12-31 23:59:60"}));
  const Ran last = run({"--component", "disk", "--severity", "green", "--format", "csv"});
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_NE(last.out.find("\r\n9999-12-31 23:59:59,disk,green,"), std::string::npos) << last.out;
  EXPECT_EQ(last.out.find("10000"), std::string::npos) << last.out;
}

TEST_F(SmallTree, UnreadableRootIsOneProblem) {
  // Root reads any folder: then the program runs as nobody, who may pass
  // the folders above the root.
  if (::geteuid() == 0) {
    ASSERT_NE(::getpwuid(65534), nullptr) << "no user nobody";
    run_as_ = 65534;
    fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::others_exec);
  }
  fs::permissions(root(), fs::perms::all, fs::perm_options::remove);
  const Ran ran = run({});
  fs::permissions(root(), fs::perms::owner_all, fs::perm_options::add);
  ASSERT_NE(ran.status, 126) << "could not become nobody";
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "ERROR:root:" + root().string() + ": Permission denied\n");
}

TEST_F(SmallTree, HelpAndVersionFailWhenTheirOutputCannotBeWritten) {
  for (const char* option : {"--help", "--version"}) {
    testing::LaunchOptions options;
    options.program = QUORVEL_REPORT;
    options.args = {option};
    options.out = testing::Stream::file("/dev/full");
    options.err = testing::Stream::file("/dev/null");
    const int status = testing::Child(options).wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << option << " " << status;
  }
}

}  // namespace
}  // namespace quorvel
