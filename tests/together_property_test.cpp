// The three programs at once on one report tree: saves of several days,
// the real quorvel-tidy (with and without retention, some killed by
// SIGKILL at a random moment and run again), and the real quorvel-report
// started at random moments while it runs, its JSON Lines exports and its
// metrics refreshes with a state. Whatever the moment: every export holds
// each entry that the tree holds once, as the journal gives it meaning;
// each refresh publishes every entry ever saved once, its counts never
// going down and its latest times never going back; and after a last whole
// tidy no temporary, no journal and no empty report file is left. And the
// real unattended monitor, saving on its timer's signal while a tidy whose
// clock reads tomorrow joins those very saves: none lost, none twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/file_text.h"
#include "support/launch.h"
#include "support/pause.h"
#include "support/property.h"
#include "support/temp_dir.h"
#include "support/tidy_kill.h"
#include "support/tidy_tree.h"
#include "support/unattended.h"
#include "support/verdicts.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::pair<Component, Severity>, 3> kPairs{
    {{Component::cpu, Severity::red},
     {Component::memory, Severity::yellow},
     {Component::disk, Severity::green}}};
// Days before today that saves are made on: today stays as it is, and the
// retention's limits reach past the oldest.
constexpr int kOldest = 4;

enum class Tidy { whole, keeping, killed };
enum class Read { jsonl, refresh };

struct Save {
  int pair;
  int back;     // days before today
  int entries;  // in the file
};
struct Reader {
  Read read;
  int delay_us;  // after the tidy starts, or after the reader before
};
struct Round {
  std::vector<Save> saves;
  Tidy tidy;
  int keep;        // --keep-days
  int keep_green;  // --keep-green-days
  int kill_at;     // the killed tidy's call that changes the tree
  std::vector<Reader> readers;
};

[[maybe_unused]] void showValue(const Round& round, std::ostream& os) {
  os << "saves";
  for (const Save& save : round.saves) {
    os << " (pair " << save.pair << ", day -" << save.back << ", " << save.entries << ")";
  }
  constexpr std::array<const char*, 3> kTidies{"whole", "keeping", "killed"};
  os << "; tidy " << kTidies[static_cast<std::size_t>(round.tidy)] << " keep " << round.keep
     << " green " << round.keep_green << " killed at call " << round.kill_at << "; readers";
  for (const Reader& reader : round.readers) {
    os << " " << (reader.read == Read::jsonl ? "jsonl" : "refresh") << "@" << reader.delay_us;
  }
}

rc::Gen<Round> gen_round() {
  return rc::gen::build<Round>(
      // A few saves and readers a round: a failing case, shrunk, is run
      // many times over.
      rc::gen::set(
          &Round::saves,
          rc::gen::resize(30, rc::gen::container<std::vector<Save>>(rc::gen::construct<Save>(
                                  rc::gen::inRange(0, 3), rc::gen::inRange(0, kOldest + 1),
                                  rc::gen::inRange(1, 4))))),
      rc::gen::set(&Round::tidy, rc::gen::weightedElement<Tidy>(
                                     {{2, Tidy::whole}, {1, Tidy::keeping}, {3, Tidy::killed}})),
      rc::gen::set(&Round::keep, rc::gen::inRange(0, kOldest + 1)),
      rc::gen::set(&Round::keep_green, rc::gen::inRange(0, kOldest + 1)),
      rc::gen::set(&Round::kill_at, rc::gen::inRange(0, 60)),
      rc::gen::set(
          &Round::readers,
          rc::gen::resize(
              8, rc::gen::container<std::vector<Reader>>(rc::gen::construct<Reader>(
                     rc::gen::element(Read::jsonl, Read::refresh), rc::gen::inRange(0, 1500))))));
}

std::string pair_folder(std::size_t pair) {
  return folder_of(kPairs[pair].first, kPairs[pair].second);
}

// An entry time as Unix time by the local time zone, as the metrics give it.
std::int64_t local_unix_time(const std::string& time) {
  std::tm parts{};
  parts.tm_year = std::stoi(time.substr(0, 4)) - 1900;
  parts.tm_mon = std::stoi(time.substr(5, 2)) - 1;
  parts.tm_mday = std::stoi(time.substr(8, 2));
  parts.tm_hour = std::stoi(time.substr(11, 2));
  parts.tm_min = std::stoi(time.substr(14, 2));
  parts.tm_sec = std::stoi(time.substr(17, 2));
  parts.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&parts));
}

// What the test knows of the tree: the entries it holds, keyed as
// tree_entries() keys them, and of each pair every entry ever saved and
// the latest time.
struct Model {
  TreeEntries present;
  std::array<std::uint64_t, kPairs.size()> saved{};
  std::array<std::string, kPairs.size()> latest{};
  // The entry seconds given so far, by "<folder>/<day>": each entry and
  // save name of a pair has a second of its own.
  std::map<std::string, int> seconds;
  // Whether a tidy has run since the first save: a past day then gets no
  // more saves, as the monitor saves only today's. (A save of a day
  // already joined is counted short until its own join: the larger of the
  // saves' entries and the day file's is not their sum.)
  bool tidied = false;
};

void save(const fs::path& root, Model& model, const Save& save) {
  const auto pair = static_cast<std::size_t>(save.pair);
  const auto [component, severity] = kPairs[pair];
  const std::string day = day_before_today(model.tidied ? 0 : save.back);
  const std::string key = pair_folder(pair) + "/" + day;
  int& second = model.seconds[key];
  const fs::path path = root / pair_folder(pair) / save_name(component, severity, day, second);
  std::string text;
  for (int i = 0; i < save.entries; ++i, ++second) {
    const std::string entry = tidy_entry(component, severity, day, second);
    text += entry;
    model.present[key].insert(entry);
    model.latest[pair] = std::max(model.latest[pair], day + " " + clock_text(second));
  }
  model.saved[pair] += static_cast<std::uint64_t>(save.entries);
  put_file(path, text);
}

// The entries of a JSON Lines export, keyed as the model keys them.
TreeEntries exported(const std::string& text) {
  TreeEntries entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string time = line.substr(9, 19);
    for (const auto& [component, severity] : kPairs) {
      const std::string labels = "\"component\":\"" + std::string(component_name(component)) +
                                 "\",\"severity\":\"" + std::string(severity_name(severity)) + "\"";
      if (line.find(labels) == std::string::npos) continue;
      entries[folder_of(component, severity) + "/" + time.substr(0, 10)].insert(
          tidy_entry(component, severity, time.substr(0, 10),
                     std::stoi(time.substr(11, 2)) * 3600 + std::stoi(time.substr(14, 2)) * 60 +
                         std::stoi(time.substr(17, 2))));
    }
  }
  std::erase_if(entries, [](const auto& item) { return item.second.empty(); });
  return entries;
}

// One pair's sample of `family` in an exposition; -1 when it is missing.
std::int64_t sample(const std::string& text, const std::string& family, std::size_t pair) {
  const std::string name = family + "{component=\"" +
                           std::string(component_name(kPairs[pair].first)) + "\",severity=\"" +
                           std::string(severity_name(kPairs[pair].second)) + "\"} ";
  const std::size_t at = text.find(name);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + name.size()));
}

std::string told(const TreeEntries& want, const TreeEntries& got, const std::string& said) {
  std::ostringstream out;
  out << said << "\n";
  for (const auto& [key, entries] : want) out << "model  " << key << " " << entries.size() << "\n";
  for (const auto& [key, entries] : got) out << "export " << key << " " << entries.size() << "\n";
  return out.str();
}

// Whether `inner` holds only whole days of `outer`, each entry once: what
// an export during retention may show, some days removed and some not yet.
bool whole_days_of(const TreeEntries& inner, const TreeEntries& outer) {
  return std::all_of(inner.begin(), inner.end(), [&](const auto& item) {
    const auto found = outer.find(item.first);
    return found != outer.end() && found->second == item.second;
  });
}

class Readers {
 public:
  explicit Readers(const fs::path& scratch) : scratch_(scratch) {}

  // A JSON Lines export of `root`; fails the case on a problem.
  TreeEntries jsonl(const fs::path& root) {
    const Ran ran = run(root, {"--format", "jsonl"});
    QUORVEL_EXPECT(ran.status == 0 && ran.err.empty(), ran.err);
    return exported(ran.out);
  }

  // A refresh of the metrics, checked against the model and the refresh
  // before it.
  void refresh(const fs::path& root, const Model& model) {
    const std::string output = (scratch_ / "metrics.prom").string();
    const Ran ran = run(root, {"--format", "openmetrics", "--state", (scratch_ / "state").string(),
                               "--output", output});
    QUORVEL_EXPECT(ran.status == 0 && ran.err.empty(), ran.err);
    const std::string text = file_text(output);
    for (std::size_t pair = 0; pair < kPairs.size(); ++pair) {
      const std::int64_t total = sample(text, "quorvel_alerts_total", pair);
      const std::int64_t last = sample(text, "quorvel_alert_last_timestamp_seconds", pair);
      const std::string story = pair_folder(pair) + ": " + std::to_string(total) + " published, " +
                                std::to_string(model.saved[pair]) + " saved\n" + text;
      QUORVEL_EXPECT(total >= totals_[pair], story);
      QUORVEL_EXPECT(last >= lasts_[pair], story);
      QUORVEL_EXPECT(total == static_cast<std::int64_t>(model.saved[pair]), story);
      if (model.saved[pair] > 0) {
        QUORVEL_EXPECT(last == local_unix_time(model.latest[pair]), story);
      }
      totals_[pair] = total;
      lasts_[pair] = last;
    }
  }

 private:
  Ran run(const fs::path& root, std::vector<std::string> args) {
    LaunchOptions launch;
    launch.program = QUORVEL_REPORT;
    args.insert(args.begin(), {"--root", root.string()});
    launch.args = std::move(args);
    launch.out = Stream::file((scratch_ / "out").string());
    launch.err = Stream::file((scratch_ / "err").string());
    return run_to_end(launch);
  }

  fs::path scratch_;
  std::array<std::int64_t, kPairs.size()> totals_{};
  std::array<std::int64_t, kPairs.size()> lasts_{};
};

// Report files that are empty, temporaries of a tidy, and its journal.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(".quorvel-tidy-") || name == ".quorvel-tidy.journal" ||
        (item.is_regular_file() && name.find('_') != std::string::npos && item.file_size() == 0)) {
      found.push_back(item.path().string());
    }
  }
  return found;
}

TEST(TogetherProperties, ReadersBesideARealTidyKilledAnywhereSeeEachEntryOnce) {
  check_property(60, [] {
    const auto rounds = *rc::gen::container<std::vector<Round>>(
        static_cast<std::size_t>(*rc::gen::inRange(1, 5)), gen_round());
    TempDir scratch;
    const fs::path root = scratch.path() / "logs";
    for (std::size_t pair = 0; pair < kPairs.size(); ++pair) {
      fs::create_directories(root / pair_folder(pair));
    }
    Model model;
    Readers readers(scratch.path());
    bool killed_mid_way = false;
    for (const Round& round : rounds) {
      for (const Save& one : round.saves) save(root, model, one);
      std::vector<std::string> args;
      if (round.tidy == Tidy::keeping) {
        args = {"--keep-days", std::to_string(round.keep), "--keep-green-days",
                std::to_string(round.keep_green)};
        // Retention takes only what a refresh has counted, as the
        // textfile units refresh after each save: otherwise an entry
        // removed unseen is rightly never published.
        readers.refresh(root, model);
      }
      const TreeEntries before = model.present;
      TreeEntries after = before;
      if (round.tidy == Tidy::keeping) forget_older(after, round.keep, round.keep_green, kOldest);
      LaunchOptions launch = tidy_launch(root, args);
      launch.out = Stream::file((scratch.path() / "tidy.out").string());
      launch.err_to_out = true;
      // The tidy runs from a thread of its own, which traces it when it is
      // to be killed, while this one starts the readers; joined before
      // the checks below, or when one of them fails.
      int status = -1;
      std::jthread tidy([&] {
        status = round.tidy == Tidy::killed ? kill_after_calls(launch, round.kill_at)
                                            : Child(launch).wait();
      });
      for (const Reader& reader : round.readers) {
        std::this_thread::sleep_for(std::chrono::microseconds(reader.delay_us));
        if (reader.read == Read::refresh) {
          readers.refresh(root, model);
          continue;
        }
        const TreeEntries got = readers.jsonl(root);
        QUORVEL_EXPECT(whole_days_of(got, before) && whole_days_of(after, got),
                       told(before, got, "during the tidy"));
      }
      tidy.join();
      const std::string said = file_text(scratch.path() / "tidy.out");
      if (round.tidy == Tidy::killed && WIFSIGNALED(status)) {
        killed_mid_way = killed_mid_way || fs::exists(root / ".quorvel-tidy.journal");
      } else {
        QUORVEL_EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0, said);
      }
      model.present = after;
      model.tidied = true;
      const TreeEntries got = readers.jsonl(root);
      QUORVEL_EXPECT(got == model.present, told(model.present, got, "after the tidy: " + said));
      readers.refresh(root, model);
    }
    const Ran last = run_tidy(root, {});
    QUORVEL_EXPECT(last.status == 0, last.err);
    const std::vector<std::string> left = leftovers(root);
    QUORVEL_EXPECT(left.empty(), left.front());
    const TreeEntries got = readers.jsonl(root);
    QUORVEL_EXPECT(got == model.present, told(model.present, got, "after the last tidy"));
    readers.refresh(root, model);
    RC_TAG(killed_mid_way ? "a tidy killed with its journal standing"
                          : "no journal left by a kill");
  });
}

// A reader that starts while the tidy holds a day's saves, and so takes the
// tree lock before the tidy does: neither may wait on the other. The test
// holds the tree lock shared for a moment, as a reader that came first,
// so that both arrive at it in that order.
TEST(Together, AReaderAndATidyMeetingAtADayNeverWaitOnEachOther) {
  TempDir scratch;
  const fs::path root = scratch.path() / "logs";
  Model model;
  for (int i = 0; i < 2; ++i) save(root, model, {0, 1, 2});
  LaunchOptions launch = tidy_launch(root, {});
  launch.out = Stream::file((scratch.path() / "tidy.out").string());
  launch.err_to_out = true;
  const int held = ::open((root / ".quorvel-tidy.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);
  Child tidy(launch);
  pause_ms(300);
  LaunchOptions reader;
  reader.program = QUORVEL_REPORT;
  reader.args = {"--root", root.string(), "--format", "jsonl"};
  reader.out = Stream::file((scratch.path() / "export").string());
  reader.err = Stream::file((scratch.path() / "reader.err").string());
  Child export_run(reader);
  pause_ms(300);
  ::close(held);
  EXPECT_EQ(export_run.wait(), 0) << file_text(scratch.path() / "reader.err");
  EXPECT_EQ(tidy.wait(), 0) << file_text(scratch.path() / "tidy.out");
  EXPECT_EQ(exported(file_text(scratch.path() / "export")), model.present);
}

// libfaketime, preloaded into the tidy so that its clock reads tomorrow.
std::string faketime_library() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                           "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                           "/usr/lib/faketime/libfaketime.so.1"}) {
    if (fs::exists(path)) return path;
  }
  return "";
}

// The watch saves today's entries on its timer's signal while tidies
// whose clock reads tomorrow join those saves, the one being written
// among them, and readers export the tree: each entry that the watch
// rated is in the tree once, or counted lost.
TEST(Together, AMonitorSavingWhileATidyJoinsItsDayLosesAndDoublesNothing) {
  const std::string faketime = faketime_library();
  if (faketime.empty()) GTEST_SKIP() << "libfaketime is not installed";
  const int request = save_request().signal_number;
  ASSERT_NE(request, 0);
  // Each save holds its lock a while, so that tidies meet it half done.
  Unattended::Options options;
  options.preload = QUORVEL_SLOW_SAVE;
  Unattended watch(options);
  const fs::path logs = watch.state() / "Desktop/Quorvel/logs";
  // The first save makes the tree, as the watch's own.
  ASSERT_TRUE(eventually([&] { return watch.records() >= 4; }));
  ASSERT_EQ(::kill(watch.pid(), request), 0);
  ASSERT_TRUE(eventually([&] { return watch.saved() > 0; }));
  const auto tidy_tomorrow = [&] {
    LaunchOptions launch = tidy_launch(logs, {});
    launch.environment = {"LD_PRELOAD=" + faketime, "FAKETIME=+1d",
                          "FAKETIME_DONT_FAKE_MONOTONIC=1",
                          "ASAN_OPTIONS=verify_asan_link_order=0"};
    launch.out = Stream::file((watch.state().parent_path() / "tidy.out").string());
    launch.err_to_out = true;
    return launch;
  };
  for (int save = 0; save < 8; ++save) {
    ASSERT_EQ(::kill(watch.pid(), request), 0);
    // Every other tidy starts with the save, the rest once it is done.
    if (save % 2 == 1) pause_ms(1000);
    const Ran ran = run_to_end(tidy_tomorrow());
    ASSERT_EQ(ran.status, 0) << file_text(watch.state().parent_path() / "tidy.out");
    LaunchOptions reader;
    reader.program = QUORVEL_REPORT;
    reader.args = {"--root", logs.string(), "--format", "jsonl"};
    reader.out = Stream::file("/dev/null");
    reader.err = Stream::file((watch.state().parent_path() / "reader.err").string());
    const Ran read = run_to_end(reader);
    ASSERT_EQ(read.status, 0) << read.err;
  }
  ASSERT_EQ(::kill(watch.pid(), SIGTERM), 0);
  (void)::kill(watch.pid(), SIGCONT);
  ASSERT_NE(watch.wait(std::chrono::seconds(30)), -1);
  ASSERT_EQ(run_to_end(tidy_tomorrow()).status, 0);
  EXPECT_EQ(watch.saved() + watch.lost(), watch.records()) << watch.journal();
  // The tidy did join the watch's saves: day files are all that is left.
  for (const auto& row : kUnattendedRows) {
    const fs::path folder = logs / folder_of(row.component, row.severity);
    for (const auto& item : fs::directory_iterator(folder)) {
      const std::string name = item.path().filename().string();
      EXPECT_EQ(name, day_name(row.component, row.severity, name.substr(name.size() - 14, 10)));
    }
  }
  EXPECT_TRUE(leftovers(logs).empty());
}

}  // namespace
}  // namespace quorvel::testing
