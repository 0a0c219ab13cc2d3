// Generators shared by the property tests of both programs: the words of
// the report format, and what a hostile tree may hold at a report's name.
#pragma once

#include <rapidcheck.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/components.h"
#include "core/entry_time.h"
#include "core/report_names.h"

namespace quorvel::testing {

inline rc::Gen<Component> gen_component() { return rc::gen::elementOf(kComponents); }
inline rc::Gen<Severity> gen_severity() { return rc::gen::elementOf(kSeverities); }

// What stands at a report file's name before a save, or among the files
// that the reader reads.
enum class Planted {
  nothing,
  symlink_outside,  // a symbolic link to a file outside the tree
  dangling_link,    // a symbolic link to nothing
  hard_link,        // a second name of a file outside the tree
  fifo,
  folder,
  unreadable,  // a regular file with mode 0
};
inline constexpr std::array<Planted, 7> kPlanted{
    Planted::nothing, Planted::symlink_outside, Planted::dangling_link, Planted::hard_link,
    Planted::fifo,    Planted::folder,          Planted::unreadable};
inline rc::Gen<Planted> gen_planted() { return rc::gen::elementOf(kPlanted); }

// ---- quorvel-report: report trees, their times and their orders ----

// A wall-clock time as the reader counts it: seconds on the proleptic
// Gregorian calendar, with no time zone. Computed here with <chrono>, apart
// from the reader's own arithmetic, so that a test's model stands alone.
inline constexpr std::int64_t kFirstSecond = -62167219200;  // 0000-01-01 00:00:00
inline constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31 23:59:59

// "YYYY-mm-dd HH:MM:SS" of a second; `leap` writes the second before it as
// second 60 (a leap second, which the reader counts as this very second).
inline std::string civil_text(std::int64_t when, bool leap = false) {
  const std::int64_t shown = leap ? when - 1 : when;
  const std::int64_t days = (shown >= 0 ? shown : shown - 86399) / 86400;
  const std::int64_t clock = shown - days * 86400;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock / 3600), static_cast<int>(clock / 60 % 60),
                leap ? 60 : static_cast<int>(clock % 60));
  return text;
}

// How a file's times run: forward, as a save writes them; backwards; in a
// random order; in saw-teeth (forward in stretches that step back); and
// back an hour once, as a clock put back for the end of summer time does.
enum class Order { forward, backwards, shuffled, saw_tooth, summer_time_ends };
inline constexpr std::array<Order, 5> kOrders{Order::forward, Order::backwards, Order::shuffled,
                                              Order::saw_tooth, Order::summer_time_ends};

// `count` times from `start`, a second or a few apart, put in `order`.
inline std::vector<std::int64_t> ordered_times(std::int64_t start, std::size_t count, Order order,
                                               std::uint64_t seed) {
  std::vector<std::int64_t> times;
  times.reserve(count);
  std::uint64_t state = seed * 6364136223846793005u + 1442695040888963407u;
  const auto random = [&] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 33;
  };
  std::int64_t when = start;
  for (std::size_t i = 0; i < count; ++i) {
    times.push_back(std::clamp(when, kFirstSecond, kLastSecond));
    when += static_cast<std::int64_t>(random() % 3);  // some entries share a second
  }
  switch (order) {
    case Order::forward:
      break;
    case Order::backwards:
      std::reverse(times.begin(), times.end());
      break;
    case Order::shuffled:
      for (std::size_t i = times.size(); i > 1; --i) std::swap(times[i - 1], times[random() % i]);
      break;
    case Order::saw_tooth: {
      const std::size_t tooth = 1 + random() % 7;
      for (std::size_t i = 0; i < times.size(); ++i) {
        times[i] = std::clamp(start + static_cast<std::int64_t>(i % tooth * 1000 + i / tooth),
                              kFirstSecond, kLastSecond);
      }
      break;
    }
    case Order::summer_time_ends:
      for (std::size_t i = times.size() / 2; i < times.size(); ++i) {
        times[i] = std::max(kFirstSecond, times[i] - 3600);
      }
      break;
  }
  return times;
}

// One report file of a generated tree: its folder's words, the time in its
// name (unique within its folder), its entries' times and which of them are
// written as leap seconds.
struct TreeFile {
  Component component;
  Severity severity;
  int stamp;  // seconds after 2026-12-15 08:00:00, for the name
  std::vector<std::int64_t> times;
  std::vector<bool> leap;
  std::string name() const {
    char stamp_text[32];
    std::snprintf(stamp_text, sizeof stamp_text, "2026-12-15_%02d:%02d:%02d", 8 + stamp / 3600,
                  stamp / 60 % 60, stamp % 60);
    return report_name(component, severity, stamp_text);
  }
  std::string relative() const {
    return std::string(component_name(component)) + "/" + std::string(severity_name(severity)) +
           "/" + name();
  }
  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < times.size(); ++i) {
      append_entry_line(out, civil_text(times[i], leap[i]), entry_text(component, severity));
    }
    return out;
  }
};

// Writes the files below `root`, making the folders they need.
inline void write_tree(const std::filesystem::path& root, const std::vector<TreeFile>& files) {
  std::filesystem::create_directories(root);
  for (const TreeFile& file : files) {
    const std::filesystem::path path = root / file.relative();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << file.text();
  }
}

// A moment to start a file's times at: often near the ends of the years
// the format holds, or near 2026, so that files overlap.
inline rc::Gen<std::int64_t> gen_start() {
  return rc::gen::oneOf(rc::gen::inRange<std::int64_t>(kFirstSecond, kFirstSecond + 4000),
                        rc::gen::inRange<std::int64_t>(kLastSecond - 4000, kLastSecond + 1),
                        rc::gen::inRange<std::int64_t>(1'797'292'800, 1'797'300'000),
                        rc::gen::inRange<std::int64_t>(kFirstSecond, kLastSecond + 1));
}

inline rc::Gen<TreeFile> gen_tree_file(std::size_t most_entries) {
  return rc::gen::exec([most_entries] {
    TreeFile file;
    file.component = *gen_component();
    file.severity = *gen_severity();
    file.stamp = *rc::gen::inRange(0, 3600);
    const auto start = *gen_start();
    const auto count = *rc::gen::inRange<std::size_t>(0, most_entries + 1);
    const auto order = *rc::gen::elementOf(kOrders);
    file.times = ordered_times(start, count, order, *rc::gen::arbitrary<std::uint32_t>());
    // A leap second stands for the second after a minute's 59th, which
    // 0000-01-01 00:00:00 has none before.
    file.leap.resize(file.times.size());
    for (std::size_t i = 0; i < file.times.size(); ++i) {
      const bool can = (file.times[i] > kFirstSecond && (file.times[i] % 60 + 60) % 60 == 0) ||
                       file.times[i] == kLastSecond;
      file.leap[i] = can && *rc::gen::inRange(0, 3) == 0;
    }
    return file;
  });
}

// A tree of report files with names unique within each folder.
inline rc::Gen<std::vector<TreeFile>> gen_tree(std::size_t most_files, std::size_t most_entries) {
  return rc::gen::exec([=] {
    auto files = *rc::gen::container<std::vector<TreeFile>>(
        *rc::gen::inRange<std::size_t>(0, most_files + 1), gen_tree_file(most_entries));
    std::sort(files.begin(), files.end(),
              [](const TreeFile& a, const TreeFile& b) { return a.relative() < b.relative(); });
    files.erase(std::unique(files.begin(), files.end(),
                            [](const TreeFile& a, const TreeFile& b) {
                              return a.relative() == b.relative();
                            }),
                files.end());
    return files;
  });
}
}  // namespace quorvel::testing

namespace rc {
template <>
struct Arbitrary<quorvel::Component> {
  static Gen<quorvel::Component> arbitrary() { return quorvel::testing::gen_component(); }
};
template <>
struct Arbitrary<quorvel::Severity> {
  static Gen<quorvel::Severity> arbitrary() { return quorvel::testing::gen_severity(); }
};
template <>
struct Arbitrary<quorvel::testing::Planted> {
  static Gen<quorvel::testing::Planted> arbitrary() { return quorvel::testing::gen_planted(); }
};
}  // namespace rc

namespace quorvel {
namespace testing {
inline void showValue(const TreeFile& file, std::ostream& os) {
  os << file.relative() << " (" << file.times.size() << " entries)";
}
}  // namespace testing
// RapidCheck prints counterexamples through these.
inline void showValue(Component component, std::ostream& os) { os << component_name(component); }
inline void showValue(Severity severity, std::ostream& os) { os << severity_name(severity); }
}  // namespace quorvel

// ---- The monitor's hostile conditions ----
// What a property test of the monitor generates beside a tree state: a
// short script of runs, a stall of its output, a stop, and what the
// program inherits at exec.
namespace quorvel::testing {

// Where the output stalls: nowhere, a pipe that nobody reads (standard
// output, standard error, or both on one), or a terminal stopped with
// Ctrl+S.
enum class Stall { none, stdout_pipe, stderr_pipe, shared_pipe, terminal };
inline constexpr std::array<Stall, 5> kStalls{Stall::none, Stall::stdout_pipe, Stall::stderr_pipe,
                                              Stall::shared_pipe, Stall::terminal};

// How the script ends: choice 6, or a stop signal during its last run
// (Ctrl+C then leaves with 6), or Ctrl+C at the menu.
enum class Ending { farewell, interrupt_in_run, term_in_run, hangup_in_run, interrupt_at_menu };
inline constexpr std::array<Ending, 5> kEndings{Ending::farewell, Ending::interrupt_in_run,
                                                Ending::term_in_run, Ending::hangup_in_run,
                                                Ending::interrupt_at_menu};

// What else the tree holds at the memory/yellow report names, beyond a
// Planted state: a lock that another process holds for about two seconds
// or for good, a folder that cannot be written, a file-size limit, a
// device node (the null device; only root can make one, others get none),
// or every lock of every file held elsewhere, a new report's own
// temporary file's included (a preloaded flock()).
enum class Hold {
  none,
  lock_for_a_while,
  lock_for_good,
  read_only_folder,
  file_size_limit,
  device,
  every_lock_held,
};
inline constexpr std::array<Hold, 7> kHolds{Hold::none,
                                            Hold::lock_for_a_while,
                                            Hold::lock_for_good,
                                            Hold::read_only_folder,
                                            Hold::file_size_limit,
                                            Hold::device,
                                            Hold::every_lock_held};

// What the program inherits at exec.
enum class Inheritance {
  nothing,
  hangup_ignored,
  interrupt_ignored,
  stops_blocked,
  nonblocking_streams,  // O_NONBLOCK on descriptors 0 to 2
  many_descriptors,     // 3 to 1,100 taken
  input_is_a_folder,
};
inline constexpr std::array<Inheritance, 7> kInheritances{
    Inheritance::nothing,          Inheritance::hangup_ignored,      Inheritance::interrupt_ignored,
    Inheritance::stops_blocked,    Inheritance::nonblocking_streams, Inheritance::many_descriptors,
    Inheritance::input_is_a_folder};

struct MonitorRun {
  int choice;  // 1 to 5
  int cycles;  // prompts to see before it ends
};

// The signal sent while the save after a run's Ctrl+C waits for its
// locks: none, the interrupt key again, or termination.
enum class Second { none, interrupt, terminate };

struct MonitorScenario {
  std::vector<MonitorRun> runs;
  Stall stall = Stall::none;
  Ending ending = Ending::farewell;
  int stop_delay_ms = 0;  // from the stall (or the last prompt) to the stop
  Planted planted = Planted::nothing;
  Hold hold = Hold::none;
  Inheritance inherited = Inheritance::nothing;
  Second second = Second::none;
};

// The hostile part of a scenario, chosen by the test, not at random, so
// that every kind is met on every run: a fault that only one kind shows
// is never left to chance.
struct HostileCase {
  Stall stall;
  Ending ending;
  Planted planted;
  Hold hold;
  Inheritance inherited;
  Second second;
};

// `count` cases in which every stall, ending, planted kind, hold and
// inheritance stands several times, each time beside other values of the
// rest.
inline std::vector<HostileCase> hostile_cases(std::size_t count) {
  std::vector<HostileCase> cases;
  int interrupt_endings = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t round = i / kPlanted.size();
    HostileCase c{kStalls[i % kStalls.size()],
                  kEndings[(i + round) % kEndings.size()],
                  kPlanted[i % kPlanted.size()],
                  kHolds[(i + round) % kHolds.size()],
                  kInheritances[(i + 2 * round) % kInheritances.size()],
                  Second::none};
    // A Ctrl+C ending is given every lock held, so that its save surely
    // waits, and a second signal then, the interrupt key and termination
    // in turn.
    if (c.ending == Ending::interrupt_in_run) {
      c.hold = Hold::every_lock_held;
      c.second = interrupt_endings++ % 2 == 0 ? Second::interrupt : Second::terminate;
    }
    cases.push_back(c);
  }
  return cases;
}

// The rest of a scenario, generated: the runs (the first of them one that
// watches memory, whose yellow report names are the planted ones; the
// last all four components when a second signal is to come while the save
// waits), and when the stop comes.
inline rc::Gen<MonitorScenario> gen_monitor_scenario(const HostileCase& hostile) {
  const auto run =
      rc::gen::build<MonitorRun>(rc::gen::set(&MonitorRun::choice, rc::gen::inRange(1, 6)),
                                 rc::gen::set(&MonitorRun::cycles, rc::gen::inRange(1, 3)));
  const auto runs = rc::gen::mapcat(rc::gen::inRange<std::size_t>(1, 3), [run](std::size_t count) {
    return rc::gen::container<std::vector<MonitorRun>>(count, run);
  });
  const auto first_choice = rc::gen::element(2, 5);
  return rc::gen::map(rc::gen::tuple(runs, first_choice, rc::gen::inRange(0, 1500)),
                      [hostile](const std::tuple<std::vector<MonitorRun>, int, int>& drawn) {
                        MonitorScenario s;
                        s.runs = std::get<0>(drawn);
                        s.runs.front().choice = std::get<1>(drawn);
                        // All four components: their saves wait for the
                        // held locks, whatever is planted at memory's names.
                        if (hostile.second != Second::none) s.runs.back().choice = 5;
                        s.stop_delay_ms = std::get<2>(drawn);
                        s.stall = hostile.stall;
                        s.ending = hostile.ending;
                        s.planted = hostile.planted;
                        s.hold = hostile.hold;
                        s.inherited = hostile.inherited;
                        s.second = hostile.second;
                        return s;
                      });
}

inline void showValue(const MonitorScenario& s, std::ostream& os) {
  static constexpr const char* stalls[] = {"none", "stdout pipe", "stderr pipe", "shared pipe",
                                           "terminal (Ctrl+S)"};
  static constexpr const char* endings[] = {"choice 6", "Ctrl+C in the run", "SIGTERM in the run",
                                            "SIGHUP in the run", "Ctrl+C at the menu"};
  static constexpr const char* planted[] = {
      "nothing", "symlink outside", "dangling link", "hard link", "FIFO", "folder", "unreadable"};
  static constexpr const char* holds[] = {"none",
                                          "lock for a while",
                                          "lock for good",
                                          "read-only folder",
                                          "RLIMIT_FSIZE 64",
                                          "device node",
                                          "every lock held (preloaded)"};
  static constexpr const char* seconds[] = {"none", "Ctrl+C", "SIGTERM"};
  static constexpr const char* inherited[] = {
      "nothing",           "SIGHUP ignored",           "SIGINT ignored", "stop signals blocked",
      "O_NONBLOCK on 0-2", "descriptors 3-1100 taken", "stdin a folder"};
  os << "runs:";
  for (const MonitorRun& run : s.runs) os << " " << run.choice << "x" << run.cycles;
  os << "; stall: " << stalls[static_cast<int>(s.stall)]
     << "; ending: " << endings[static_cast<int>(s.ending)] << " after " << s.stop_delay_ms
     << " ms; at memory/yellow names: " << planted[static_cast<int>(s.planted)] << ", "
     << holds[static_cast<int>(s.hold)]
     << "; inherited: " << inherited[static_cast<int>(s.inherited)]
     << "; second signal in the lock wait: " << seconds[static_cast<int>(s.second)];
}

// A hostile case as GoogleTest names it: the scenario's words, runs and
// moment aside, which RapidCheck draws.
inline void PrintTo(const HostileCase& c, std::ostream* os) {
  MonitorScenario s;
  s.stall = c.stall;
  s.ending = c.ending;
  s.planted = c.planted;
  s.hold = c.hold;
  s.inherited = c.inherited;
  s.second = c.second;
  std::ostringstream text;
  showValue(s, text);
  // No ';' in a test's name: CMake would split the name there.
  std::string words = text.str().substr(text.str().find("stall:"));
  for (std::size_t at; (at = words.find(" after 0 ms")) != std::string::npos;) words.erase(at, 11);
  std::replace(words.begin(), words.end(), ';', ' ');
  *os << words;
}

}  // namespace quorvel::testing
