// Generators shared by the property tests of both programs: the words of
// the report format, and what a hostile tree may hold at a report's name.
#pragma once

#include <rapidcheck.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/words.h"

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
// or for good, a folder that cannot be written, a file-size limit, or a
// device node (the null device; only root can make one, others get none).
enum class Hold {
  none,
  lock_for_a_while,
  lock_for_good,
  read_only_folder,
  file_size_limit,
  device
};
inline constexpr std::array<Hold, 6> kHolds{Hold::none,
                                            Hold::lock_for_a_while,
                                            Hold::lock_for_good,
                                            Hold::read_only_folder,
                                            Hold::file_size_limit,
                                            Hold::device};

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

struct MonitorScenario {
  std::vector<MonitorRun> runs;
  Stall stall = Stall::none;
  Ending ending = Ending::farewell;
  int stop_delay_ms = 0;  // from the stall (or the last prompt) to the stop
  Planted planted = Planted::nothing;
  Hold hold = Hold::none;
  Inheritance inherited = Inheritance::nothing;
};

inline rc::Gen<MonitorScenario> gen_monitor_scenario() {
  const auto run =
      rc::gen::build<MonitorRun>(rc::gen::set(&MonitorRun::choice, rc::gen::inRange(1, 6)),
                                 rc::gen::set(&MonitorRun::cycles, rc::gen::inRange(1, 3)));
  return rc::gen::build<MonitorScenario>(
      rc::gen::set(&MonitorScenario::runs,
                   rc::gen::mapcat(rc::gen::inRange<std::size_t>(1, 3),
                                   [run](std::size_t count) {
                                     return rc::gen::container<std::vector<MonitorRun>>(count, run);
                                   })),
      rc::gen::set(&MonitorScenario::stall, rc::gen::elementOf(kStalls)),
      rc::gen::set(&MonitorScenario::ending, rc::gen::elementOf(kEndings)),
      rc::gen::set(&MonitorScenario::stop_delay_ms, rc::gen::inRange(0, 1500)),
      rc::gen::set(&MonitorScenario::planted, gen_planted()),
      rc::gen::set(&MonitorScenario::hold, rc::gen::elementOf(kHolds)),
      rc::gen::set(&MonitorScenario::inherited, rc::gen::elementOf(kInheritances)));
}

inline void showValue(const MonitorScenario& s, std::ostream& os) {
  static constexpr const char* stalls[] = {"none", "stdout pipe", "stderr pipe", "shared pipe",
                                           "terminal (Ctrl+S)"};
  static constexpr const char* endings[] = {"choice 6", "Ctrl+C in the run", "SIGTERM in the run",
                                            "SIGHUP in the run", "Ctrl+C at the menu"};
  static constexpr const char* planted[] = {
      "nothing", "symlink outside", "dangling link", "hard link", "FIFO", "folder", "unreadable"};
  static constexpr const char* holds[] = {
      "none",       "lock for a while", "lock for good", "read-only folder", "RLIMIT_FSIZE 64",
      "device node"};
  static constexpr const char* inherited[] = {
      "nothing",           "SIGHUP ignored",           "SIGINT ignored", "stop signals blocked",
      "O_NONBLOCK on 0-2", "descriptors 3-1100 taken", "stdin a folder"};
  os << "runs:";
  for (const MonitorRun& run : s.runs) os << " " << run.choice << "x" << run.cycles;
  os << "; stall: " << stalls[static_cast<int>(s.stall)]
     << "; ending: " << endings[static_cast<int>(s.ending)] << " after " << s.stop_delay_ms
     << " ms; at memory/yellow names: " << planted[static_cast<int>(s.planted)] << ", "
     << holds[static_cast<int>(s.hold)]
     << "; inherited: " << inherited[static_cast<int>(s.inherited)];
}

}  // namespace quorvel::testing
